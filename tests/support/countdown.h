/* The refusal countdown that both interposers keep: it counts calls and
 * refuses the chosen one, or with persist every one from it on, as the
 * interposer's FAIL and PERSIST variables (read once, at the first call) and
 * its arm control say. Nothing here allocates (getenv and strtol do not).
 * Each interposer includes it once, so the state is that interposer's own. */
#ifndef MOKADU_TESTS_SUPPORT_COUNTDOWN_H
#define MOKADU_TESTS_SUPPORT_COUNTDOWN_H

#include <errno.h>
#include <stdatomic.h>
#include <stdlib.h>

struct fm_countdown {
    const char *fail_variable;    /* N: refuse the N-th call (0 or unset: none) */
    const char *persist_variable; /* 1: and every one after it */
    atomic_int ready;             /* 0: environment not read yet */
    atomic_long calls;            /* counted since start or arm */
    atomic_long refused;          /* of them refused */
    atomic_long target;           /* 0: refuse nothing */
    atomic_int persist;
};

static void fm_countdown_read(struct fm_countdown *c) {
    if (atomic_load_explicit(&c->ready, memory_order_acquire)) return;
    const char *fail = getenv(c->fail_variable);
    const char *persist = getenv(c->persist_variable);
    if (fail != NULL) atomic_store(&c->target, strtol(fail, NULL, 10));
    if (persist != NULL && persist[0] == '1') atomic_store(&c->persist, 1);
    atomic_store_explicit(&c->ready, 1, memory_order_release);
}

/* Counts one call; true when it is to be refused (errno is then ENOMEM). */
static int fm_countdown_refuse(struct fm_countdown *c) {
    fm_countdown_read(c);
    long n = atomic_fetch_add_explicit(&c->calls, 1, memory_order_relaxed) + 1;
    long target = atomic_load_explicit(&c->target, memory_order_relaxed);
    if (target <= 0) return 0;
    int refuse = atomic_load_explicit(&c->persist, memory_order_relaxed) ? n >= target : n == target;
    if (!refuse) return 0;
    atomic_fetch_add_explicit(&c->refused, 1, memory_order_relaxed);
    errno = ENOMEM;
    return 1;
}

/* Counts from 0 again and refuses the n-th call from now (0: none), or with
 * persist every one from the n-th on. The target is cleared first, so that a
 * call racing the arm sees no refusal half set up. */
static void fm_countdown_arm(struct fm_countdown *c, long n, int persist) {
    fm_countdown_read(c);
    atomic_store(&c->target, 0);
    atomic_store(&c->calls, 0);
    atomic_store(&c->refused, 0);
    atomic_store(&c->persist, persist != 0);
    atomic_store(&c->target, n > 0 ? n : 0);
}

#endif
