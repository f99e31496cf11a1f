/*
 * The ipmi_sim module's worker threads (ipmi/workers.c), on their own: the
 * module cannot be loaded into a sanitizer build's ipmi_sim, so this
 * program is where ThreadSanitizer sees the queue, the lanes and the
 * hand-over to the loop. The loop here is the main thread, which collects
 * finished work when the notification descriptor is readable, as ipmi_sim's
 * loop does (workers_notified).
 *
 * Every wait is bounded (WAIT_MS, a hang's bound, far above what any step
 * needs); no verdict rests on how fast the machine is.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "workers.h"

enum { WAIT_MS = 30000 };

static int failures;

#define CHECK(condition, ...)                                              \
    do {                                                                   \
        if (!(condition)) {                                                \
            ++failures;                                                    \
            fprintf(stderr, "%s:%d: %s: ", __FILE__, __LINE__, #condition); \
            fprintf(stderr, __VA_ARGS__);                                  \
            fputc('\n', stderr);                                           \
        }                                                                  \
    } while (0)

/* A gate that a work waits at until the test opens it. */
struct gate {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int open;
    int arrived; /* works waiting or passed */
};

static void gate_init(struct gate *g) {
    pthread_mutex_init(&g->lock, NULL);
    pthread_cond_init(&g->changed, NULL);
    g->open = 0;
    g->arrived = 0;
}

static struct timespec deadline(void) {
    struct timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    t.tv_sec += WAIT_MS / 1000;
    return t;
}

static void gate_pass(struct gate *g) {
    const struct timespec until = deadline();
    pthread_mutex_lock(&g->lock);
    ++g->arrived;
    pthread_cond_broadcast(&g->changed);
    while (!g->open && pthread_cond_timedwait(&g->changed, &g->lock, &until) == 0) {
    }
    pthread_mutex_unlock(&g->lock);
}

static void gate_open(struct gate *g) {
    pthread_mutex_lock(&g->lock);
    g->open = 1;
    pthread_cond_broadcast(&g->changed);
    pthread_mutex_unlock(&g->lock);
}

/* Waits until `count` works have reached the gate: 1, or 0 after WAIT_MS. */
static int gate_reached(struct gate *g, int count) {
    const struct timespec until = deadline();
    pthread_mutex_lock(&g->lock);
    int error = 0;
    while (g->arrived < count && error == 0) error = pthread_cond_timedwait(&g->changed, &g->lock, &until);
    const int reached = g->arrived >= count;
    pthread_mutex_unlock(&g->lock);
    return reached;
}

struct job {
    struct work work;
    struct gate *gate; /* NULL: runs through */
    int id;
    int ran;           /* written by `run`, read by `done` and the test after collect */
    int done;
    pthread_t done_on;
    int *order;        /* where `done` writes its id, in order */
    int *order_length;
};

static void run_job(struct work *work) {
    struct job *job = (struct job *)work;
    if (job->gate != NULL) gate_pass(job->gate);
    job->ran = 1;
}

static void job_done(struct work *work) {
    struct job *job = (struct job *)work;
    ++job->done;
    job->done_on = pthread_self();
    if (job->order != NULL) job->order[(*job->order_length)++] = job->id;
}

static void job_init(struct job *job, unsigned lane, int id, struct gate *gate, int *order, int *length) {
    memset(job, 0, sizeof *job);
    job->work.lane = lane;
    job->work.run = run_job;
    job->work.done = job_done;
    job->id = id;
    job->gate = gate;
    job->order = order;
    job->order_length = length;
}

/* The loop: waits for the notification and collects, until `done` of every
 * job given has run, or WAIT_MS has passed. */
static int collect_until_done(struct job **jobs, int count) {
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        int all = 1;
        for (int k = 0; k < count; ++k) all = all && jobs[k]->done;
        if (all) return 1;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const long waited = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (waited > WAIT_MS) return 0;
        struct pollfd ready = {.fd = workers_fd(), .events = POLLIN};
        if (poll(&ready, 1, 100) > 0) workers_notified();
    }
}

/* Work on one lane runs in the order given, and each `done` runs once, on
 * the loop's thread. */
static void test_one_lane_keeps_its_order(void) {
    enum { COUNT = 50 };
    static struct job jobs[COUNT];
    struct job *all[COUNT];
    int order[COUNT], length = 0;
    for (int k = 0; k < COUNT; ++k) {
        job_init(&jobs[k], WORK_LANE_I2C + 3, k, NULL, order, &length);
        all[k] = &jobs[k];
        CHECK(workers_submit(&jobs[k].work) == 0, "submit %d", k);
    }
    CHECK(collect_until_done(all, COUNT), "the works ended within %d ms", WAIT_MS);
    CHECK(length == COUNT, "%d dones", length);
    for (int k = 0; k < length; ++k) CHECK(order[k] == k, "done %d came %dth", order[k], k);
    for (int k = 0; k < COUNT; ++k) {
        CHECK(jobs[k].ran && jobs[k].done == 1, "job %d: ran %d, done %d times", k, jobs[k].ran, jobs[k].done);
        CHECK(pthread_equal(jobs[k].done_on, pthread_self()), "job %d's done ran on another thread", k);
    }
}

/* A work that does not return holds up its own lane only: another bus, and
 * the other families, go on. */
static void test_a_blocked_lane_holds_up_only_itself(void) {
    struct gate gate;
    gate_init(&gate);
    struct job blocked, behind, other_bus, gpio, fan, peci;
    job_init(&blocked, WORK_LANE_I2C + 1, 0, &gate, NULL, NULL);
    job_init(&behind, WORK_LANE_I2C + 1, 1, NULL, NULL, NULL);
    job_init(&other_bus, WORK_LANE_I2C + 2, 2, NULL, NULL, NULL);
    job_init(&gpio, WORK_LANE_GPIO, 3, NULL, NULL, NULL);
    job_init(&fan, WORK_LANE_FAN, 4, NULL, NULL, NULL);
    job_init(&peci, WORK_LANE_PECI, 5, NULL, NULL, NULL);
    struct job *free_lanes[] = {&other_bus, &gpio, &fan, &peci};
    CHECK(workers_submit(&blocked.work) == 0, "submit");
    CHECK(gate_reached(&gate, 1), "the blocked work started");
    CHECK(workers_submit(&behind.work) == 0, "submit");
    for (int k = 0; k < 4; ++k) CHECK(workers_submit(&free_lanes[k]->work) == 0, "submit");
    CHECK(collect_until_done(free_lanes, 4), "the other lanes' works ended while bus 1 was held");
    CHECK(!blocked.done && !behind.done, "bus 1's works stayed pending");
    CHECK(workers_pending() == 2, "%u pending", workers_pending());
    gate_open(&gate);
    struct job *held[] = {&blocked, &behind};
    CHECK(collect_until_done(held, 2), "bus 1 went on once its work returned");
}

/* Work taken back before it starts never runs; work already running cannot
 * be taken back, and its `done` still comes. */
static void test_cancel_takes_back_only_queued_work(void) {
    struct gate gate;
    gate_init(&gate);
    struct job running, queued, after;
    job_init(&running, WORK_LANE_FAN, 0, &gate, NULL, NULL);
    job_init(&queued, WORK_LANE_FAN, 1, NULL, NULL, NULL);
    job_init(&after, WORK_LANE_FAN, 2, NULL, NULL, NULL);
    CHECK(workers_submit(&running.work) == 0, "submit");
    CHECK(gate_reached(&gate, 1), "the first work started");
    CHECK(workers_submit(&queued.work) == 0, "submit");
    CHECK(workers_submit(&after.work) == 0, "submit");
    CHECK(workers_cancel(&queued.work) == 1, "a queued work is taken back");
    CHECK(workers_cancel(&queued.work) == 0, "and only once");
    CHECK(workers_cancel(&running.work) == 0, "a running work is not");
    gate_open(&gate);
    struct job *rest[] = {&running, &after};
    CHECK(collect_until_done(rest, 2), "the others ended");
    CHECK(!queued.ran && !queued.done, "the taken-back work: ran %d, done %d", queued.ran, queued.done);
    CHECK(workers_cancel(&after.work) == 0, "finished work is not taken back");
    CHECK(workers_pending() == 0, "%u pending", workers_pending());
}

/* Many lanes at once, the loop collecting while they finish: nothing lost,
 * nothing done twice. */
static void test_many_lanes_at_once(void) {
    enum { LANES = 16, EACH = 40, COUNT = LANES * EACH };
    static struct job jobs[COUNT];
    static struct job *all[COUNT];
    for (int k = 0; k < COUNT; ++k) {
        job_init(&jobs[k], (unsigned)(k % LANES == 0 ? WORK_LANE_PECI : WORK_LANE_I2C + k % LANES), k, NULL, NULL,
                 NULL);
        all[k] = &jobs[k];
        CHECK(workers_submit(&jobs[k].work) == 0, "submit %d", k);
        if (k % 7 == 0) {
            struct pollfd ready = {.fd = workers_fd(), .events = POLLIN};
            if (poll(&ready, 1, 0) > 0) workers_notified();
        }
    }
    CHECK(collect_until_done(all, COUNT), "all ended");
    for (int k = 0; k < COUNT; ++k) CHECK(jobs[k].done == 1, "job %d done %d times", k, jobs[k].done);
}

static int descriptor_readable(void) {
    struct pollfd ready = {.fd = workers_fd(), .events = POLLIN};
    return poll(&ready, 1, 0) > 0;
}

/* A worker puts its work on the finished list, then writes the descriptor:
 * a workers_collect between the two (as a sensor's poll makes) takes the
 * work, and the write comes with nothing left to collect. The handler
 * clears such a notification, so that the loop does not find the
 * descriptor readable at every turn; the write is made here by hand, which
 * is that state without waiting for it. Run first, while no worker has
 * ever finished, so that no real notification can come meanwhile. */
static void test_a_notification_with_nothing_to_collect_is_cleared(void) {
    const uint64_t one = 1;
    CHECK(write(workers_fd(), &one, sizeof one) == (ssize_t)sizeof one, "write: %s", strerror(errno));
    CHECK(descriptor_readable(), "the late notification makes the descriptor readable");
    workers_notified();
    CHECK(!descriptor_readable(), "the handler has cleared it, with nothing to collect");
    struct job after;
    job_init(&after, WORK_LANE_GPIO, 0, NULL, NULL, NULL);
    struct job *all[] = {&after};
    CHECK(workers_submit(&after.work) == 0, "submit");
    CHECK(collect_until_done(all, 1), "work that finishes after it is still notified");
}

/* Stopping waits for a running call at most the time given, and ends the
 * threads once it has returned. */
static void test_stop_is_bounded(void) {
    struct gate gate;
    gate_init(&gate);
    struct job running, queued;
    job_init(&running, WORK_LANE_GPIO, 0, &gate, NULL, NULL);
    job_init(&queued, WORK_LANE_GPIO, 1, NULL, NULL, NULL);
    CHECK(workers_submit(&running.work) == 0, "submit");
    CHECK(gate_reached(&gate, 1), "the work started");
    CHECK(workers_submit(&queued.work) == 0, "submit");
    CHECK(workers_stop(50) == ETIMEDOUT, "a call still running: the stop gives up after its bound");
    gate_open(&gate);
    CHECK(workers_stop(WAIT_MS) == 0, "the call returned: every thread ended");
    CHECK(!queued.ran, "queued work is dropped at the stop");
    struct job late;
    job_init(&late, WORK_LANE_GPIO, 2, NULL, NULL, NULL);
    CHECK(workers_submit(&late.work) == ESHUTDOWN, "no new work after the stop");
}

int main(void) {
    if (workers_start() != 0) {
        perror("workers_start");
        return 1;
    }
    test_a_notification_with_nothing_to_collect_is_cleared();
    test_one_lane_keeps_its_order();
    test_a_blocked_lane_holds_up_only_itself();
    test_cancel_takes_back_only_queued_work();
    test_many_lanes_at_once();
    test_stop_is_bounded();
    if (failures != 0) {
        fprintf(stderr, "workers_test: %d checks failed\n", failures);
        return 1;
    }
    printf("workers_test: every check held\n");
    return 0;
}
