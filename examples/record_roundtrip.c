/* An xdata record round trip: build a record, turn it into bytes, rebuild
 * it from the bytes (as a receiver would) and read the items back. */
#include <mokadu.h>
#include <stdio.h>

int main(void) {
    xdata *sender = base_xdata_create();
    xdata *address = base_xdata_create();
    if (sender == NULL || address == NULL) return 1;

    base_xdata_insert_str(address, 1, "12 Harbour Road");
    base_xdata_insert_int16(address, 2, 4021);

    base_xdata_insert_int32(sender, 1, 1001);         /* customer id */
    base_xdata_insert_str(sender, 2, "Ada");          /* name */
    base_xdata_insert_int8(sender, 3, 36);            /* age */
    base_xdata_insert_buffer(sender, 4, 3, "\x01\x02\x03");
    base_xdata_insert_subxdata(sender, 5, address);   /* stores a copy */
    _base_xdata_destroy(&address);                    /* ours to release */

    uint32_t length = 0;
    void *bytes = base_xdata_serialize(sender, &length);
    if (bytes == NULL) return 1;
    printf("serialized %u bytes:", (unsigned)length);
    for (uint32_t i = 0; i < length; i++) printf(" %02x", ((const unsigned char *)bytes)[i]);
    printf("\n");

    /* The receiver trusts nothing: the bounded reader checks every length. */
    xdata *receiver = base_xdata_recover_len(bytes, length);
    _base_xdata_destroy_flat(&bytes);
    if (receiver == NULL) return 1;

    int32_t id = 0;
    uint8_t age = 0;
    char *name = NULL; /* get_str stores a fresh copy that we release */
    if (base_xdata_get_int32(receiver, 1, &id) != BASE_OK ||
        base_xdata_get_str(receiver, 2, &name) != BASE_OK ||
        base_xdata_get_int8(receiver, 3, &age) != BASE_OK)
        return 1;
    printf("customer %d: %s, %u years\n", (int)id, name, (unsigned)age);
    base_free(&name);

    /* A nested record is borrowed from its parent: read it, never free it. */
    xdata *where = base_xdata_get_subxdata(receiver, 5);
    uint32_t street_length = 0;
    const char *street = base_xdata_get_bufferp(where, 1, &street_length);
    printf("street: %s\n", street != NULL ? street : "?");
    printf("missing key 9 gives %d (BASE_ENOTFOUND)\n", base_xdata_get_int32(receiver, 9, &id));

    base_xdata_print(receiver); /* the text dump */
    _base_xdata_destroy(&receiver);
    _base_xdata_destroy(&sender);
    return 0;
}
