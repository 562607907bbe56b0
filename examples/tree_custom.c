/* An AVL tree with a custom comparison: people ordered by age, then by name,
 * with the direction chosen through the tree's user parameter. */
#include <mokadu.h>
#include <stdio.h>
#include <string.h>

struct person {
    const char *name;
    int age;
};

/* param points to +1 (ascending ages) or -1 (descending). */
static int by_age_then_name(const void *a, const void *b, void *param) {
    const struct person *x = a, *y = b;
    int direction = *(const int *)param;
    if (x->age != y->age) return direction * (x->age < y->age ? -1 : 1);
    return strcmp(x->name, y->name);
}

static void show(void *item, void *param) {
    const struct person *p = item;
    printf("  %-6s %d\n", p->name, p->age);
    ++*(int *)param;
}

int main(void) {
    static struct person people[] = {
        {"Grace", 85}, {"Alan", 41}, {"Ada", 36}, {"Linus", 54}, {"Barbara", 85}, {"Ken", 80},
    };
    int oldest_first = -1;
    avl_tree *tree = avl_create(by_age_then_name, &oldest_first);
    if (tree == NULL) return 1;
    for (size_t i = 0; i < sizeof people / sizeof people[0]; i++)
        if (avl_insert(tree, &people[i]) != NULL) return 1; /* NULL: stored */

    /* An equal key (same age and name) is refused and the stored item returned. */
    struct person twin = {"Ada", 36};
    struct person *stored = avl_insert(tree, &twin);
    printf("inserting a second Ada/36 returns the stored one: %s\n", stored == &people[2] ? "yes" : "no");

    int shown = 0;
    printf("%d people, oldest first:\n", avl_count(tree));
    avl_walk(tree, show, &shown); /* runs under the tree's lock */

    struct person key = {"Ken", 80};
    struct person *found = avl_find(tree, &key);
    printf("find Ken/80: %s\n", found != NULL ? found->name : "absent");
    avl_delete(tree, &key);
    printf("after deleting Ken: %d people; step-wise:", avl_count(tree));
    avl_traverser trav = {0};
    for (struct person *p = avl_traverse(tree, &trav); p != NULL; p = avl_traverse(tree, &trav))
        printf(" %s", p->name);
    printf("\n");

    avl_destroy(tree, NULL); /* the people are static: nothing to release */
    return shown == 6 ? 0 : 1;
}
