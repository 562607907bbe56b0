/* A queue shared between threads: four producers hand numbered jobs to four
 * consumers through one locked FIFO. The queue stores pointers; the jobs
 * live in an array here, so nothing needs freeing per item. */
#include <mokadu.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>

#define PRODUCERS 4
#define CONSUMERS 4
#define JOBS_EACH 10000

static int jobs[PRODUCERS][JOBS_EACH];
static queue *work;
static long done[CONSUMERS];
static long sums[CONSUMERS];
static int finished; /* consumers stop when they see every job taken */
static pthread_mutex_t finished_lock = PTHREAD_MUTEX_INITIALIZER;

static void *produce(void *arg) {
    int *mine = arg;
    for (int i = 0; i < JOBS_EACH; i++) {
        while (queue_insert(work, &mine[i]) != BASE_OK) sched_yield(); /* only on no memory */
    }
    return NULL;
}

static void *consume(void *arg) {
    long me = (long)arg;
    for (;;) {
        int *job = queue_delete(work); /* NULL: empty right now */
        if (job != NULL) {
            sums[me] += *job;
            done[me]++;
            pthread_mutex_lock(&finished_lock);
            int all = ++finished == PRODUCERS * JOBS_EACH;
            pthread_mutex_unlock(&finished_lock);
            if (all) break;
            continue;
        }
        pthread_mutex_lock(&finished_lock);
        int all = finished == PRODUCERS * JOBS_EACH;
        pthread_mutex_unlock(&finished_lock);
        if (all) break;
        sched_yield();
    }
    return NULL;
}

int main(void) {
    work = queue_create();
    if (work == NULL) return 1;
    long expected = 0;
    for (int p = 0; p < PRODUCERS; p++)
        for (int i = 0; i < JOBS_EACH; i++) expected += jobs[p][i] = p * JOBS_EACH + i + 1;

    pthread_t threads[PRODUCERS + CONSUMERS];
    for (long c = 0; c < CONSUMERS; c++) pthread_create(&threads[PRODUCERS + c], NULL, consume, (void *)c);
    for (int p = 0; p < PRODUCERS; p++) pthread_create(&threads[p], NULL, produce, jobs[p]);
    for (int t = 0; t < PRODUCERS + CONSUMERS; t++) pthread_join(threads[t], NULL);

    long total = 0;
    for (int c = 0; c < CONSUMERS; c++) {
        printf("consumer %d took %ld jobs\n", c, done[c]);
        total += sums[c];
    }
    printf("sum of all jobs: %ld (expected %ld), left in queue: %d\n", total, expected, queue_count(work));
    queue_destroy(&work, NULL); /* the jobs are not the queue's to free */
    return total == expected ? 0 : 1;
}
