/* A queue shared between threads: four producers hand numbered jobs to four
 * consumers through one locked FIFO. Consumers sleep in queue_delete_wait
 * until a job comes; once the producers are done, one stop marker per
 * consumer ends them. The queue stores pointers; the jobs live in an array
 * here, so nothing needs freeing per item. */
#include <mokadu.h>
#include <pthread.h>
#include <sched.h>
#include <stdio.h>

#define PRODUCERS 4
#define CONSUMERS 4
#define JOBS_EACH 10000

static int jobs[PRODUCERS][JOBS_EACH];
static int stop; /* its address is the stop marker */
static queue *work;
static long done[CONSUMERS];
static long sums[CONSUMERS];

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
        int *job = queue_delete_wait(work, -1); /* sleeps until there is one */
        if (job == &stop) break;
        sums[me] += *job;
        done[me]++;
    }
    return NULL;
}

int main(void) {
    work = queue_create();
    if (work == NULL) return 1;
    long expected = 0;
    for (int p = 0; p < PRODUCERS; p++)
        for (int i = 0; i < JOBS_EACH; i++) expected += jobs[p][i] = p * JOBS_EACH + i + 1;

    pthread_t producers[PRODUCERS], consumers[CONSUMERS];
    for (long c = 0; c < CONSUMERS; c++) pthread_create(&consumers[c], NULL, consume, (void *)c);
    for (int p = 0; p < PRODUCERS; p++) pthread_create(&producers[p], NULL, produce, jobs[p]);
    for (int p = 0; p < PRODUCERS; p++) pthread_join(producers[p], NULL);
    /* Every job is queued before the markers, so each consumer takes its
     * marker only after the jobs are gone. */
    for (int c = 0; c < CONSUMERS; c++)
        while (queue_insert(work, &stop) != BASE_OK) sched_yield();
    for (int c = 0; c < CONSUMERS; c++) pthread_join(consumers[c], NULL);

    long total = 0;
    for (int c = 0; c < CONSUMERS; c++) {
        printf("consumer %d took %ld jobs\n", c, done[c]);
        total += sums[c];
    }
    printf("sum of all jobs: %ld (expected %ld), left in queue: %d\n", total, expected, queue_count(work));
    queue_destroy(&work, NULL); /* the jobs are not the queue's to free */
    return total == expected ? 0 : 1;
}
