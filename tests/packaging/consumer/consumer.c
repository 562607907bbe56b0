/* Consumer check: a C program built against the installed library. */
#include <mokadu.h>
#include <stdio.h>
#include <string.h>

/* Sends an int32 and a string through serialization and back, passes one pointer through a queue
   and compares the version strings, returning 0 only if every check held. */
int main(void) {
    xdata *r = base_xdata_create();
    if (r == NULL || base_xdata_insert_int32(r, 1, -7) != BASE_OK ||
        base_xdata_insert_str(r, 2, "installed") != BASE_OK)
        return 1;
    uint32_t n = 0;
    void *bytes = base_xdata_serialize(r, &n);
    xdata *back = base_xdata_recover_len(bytes, n);
    int32_t v = 0;
    char *s = NULL;
    /* back is tested first and s is compared only once its get has succeeded, so after a failed
       recovery strcmp is not reached with s still NULL. The result is kept in ok so that the
       releases below run either way. */
    int ok = back != NULL && base_xdata_get_int32(back, 1, &v) == BASE_OK && v == -7 &&
             base_xdata_get_str(back, 2, &s) == BASE_OK && strcmp(s, "installed") == 0;
    base_free(&s);
    _base_xdata_destroy(&back);
    _base_xdata_destroy_flat(&bytes);
    _base_xdata_destroy(&r);

    queue *q = queue_create();
    int item = 5;
    ok = ok && q != NULL && queue_insert(q, &item) == BASE_OK && queue_delete(q) == &item;
    queue_destroy(&q, NULL);

    /* The headers, the loaded library and the package name one version. */
    ok = ok && strcmp(MOKADU_VERSION_STRING, MOKADU_EXPECTED_VERSION) == 0 &&
         strcmp(base_version(), MOKADU_VERSION_STRING) == 0 &&
         strcmp(base_strerror(BASE_ENOMEM), "out of memory") == 0;

    printf("C consumer: %s (%u serialized bytes, libmokadu %s)\n", ok ? "ok" : "FAILED", (unsigned)n,
           base_version());
    return ok ? 0 : 1;
}
