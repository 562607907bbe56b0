/* The pooled allocator in a minute: blocks are recorded by address, so a
 * stray or repeated release is harmless, and any pointer can be tested. */
#include <mokadu.h>
#include <stdio.h>
#include <string.h>

int main(void) {
    char *text = base_malloc(32);
    if (text == NULL) return 1;
    strcpy(text, "hello from a 32-byte block");
    printf("%s (live: %s)\n", text, base_test_mem(text) == BASE_OK ? "yes" : "no");

    char *alias = text;          /* a second copy of the same pointer */
    base_free(&text);            /* releases the block and nulls text */
    printf("after base_free: text=%p, alias live: %s\n", (void *)text,
           base_test_mem(alias) == BASE_OK ? "yes" : "no");
    printf("second release through the stale copy: %d (harmless)\n", base_free(&alias));

    int local = 0;
    int *foreign = &local;
    printf("release of a pointer never allocated: %d, pointer kept: %s\n",
           base_free(&foreign), foreign == &local ? "yes" : "no");

    void *again = base_malloc(20); /* same class: the freed block comes back */
    printf("reused block: %s\n", again == alias ? "yes" : "no");
    base_free(&again);
    return 0;
}
