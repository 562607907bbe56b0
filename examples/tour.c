/* A record with every kind of item and a nested record, serialized to a
 * file that `xdata dump` and `xdata json` can then show. Usage:
 * example_tour [FILE] (default tour.xdata). */
#include <mokadu.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv) {
    const char *path = argc > 1 ? argv[1] : "tour.xdata";
    const unsigned char blob[] = {0xDE, 0xAD, 0xBE, 0xEF, 0x00, 0x2A};

    xdata *address = base_xdata_create();
    xdata *person = base_xdata_create();
    if (address == NULL || person == NULL) return 1;
    base_xdata_insert_str(address, 1, "12 Harbour Road");
    base_xdata_insert_int16(address, 2, 4020); /* postcode */

    base_xdata_insert_int8(person, 1, 42);              /* age */
    base_xdata_insert_int16(person, 2, 1971);           /* year of birth */
    base_xdata_insert_int32(person, 3, -123456);        /* balance */
    base_xdata_insert_time(person, 4, 1700000000);      /* last seen */
    base_xdata_insert_str(person, 5, "Ada");            /* name */
    base_xdata_insert_buffer(person, 6, sizeof blob, blob);
    base_xdata_insert_subxdata(person, 7, address);     /* copied in */
    _base_xdata_destroy(&address);

    uint32_t length = 0;
    void *bytes = base_xdata_serialize(person, &length);
    _base_xdata_destroy(&person);
    if (bytes == NULL) return 1;

    FILE *file = fopen(path, "wb");
    if (file == NULL || fwrite(bytes, 1, length, file) != length || fclose(file) != 0) {
        perror(path);
        return 1;
    }

    /* Read it back the way untrusted bytes are read: bounded by their length. */
    xdata *back = base_xdata_recover_len(bytes, length);
    _base_xdata_destroy_flat(&bytes);
    char *name = NULL;
    if (back == NULL || base_xdata_get_str(back, 5, &name) != BASE_OK) return 1;
    xdata *where = base_xdata_get_subxdata(back, 7);
    char *street = NULL;
    base_xdata_get_str(where, 1, &street);
    printf("wrote %u bytes to %s; read back: name %s, street %s\n", (unsigned)length, path, name,
           street != NULL ? street : "?");
    base_free(&name);
    base_free(&street);
    _base_xdata_destroy(&back);
    return 0;
}
