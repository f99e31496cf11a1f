/*
 * Worker threads: a queue and a thread per lane, one lock for all of them
 * (it is held only to move a work between lists, never across a call), and
 * an eventfd that tells the loop that finished work waits.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include "workers.h"

enum { WORK_QUEUED = 1, WORK_RUNNING, WORK_FINISHED };

struct lane {
    struct work *head, *tail; /* queued */
    pthread_cond_t wake;
    pthread_t thread;
    int started; /* its thread exists */
    int ended;   /* its thread has returned */
    unsigned index;
};

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ended_cond; /* a thread ended: for workers_stop */
static struct lane lanes[WORK_LANES];
static struct work *finished_head, *finished_tail;
static unsigned pending;
static int stopping;
static int notify_fd = -1;

static void notify(void) {
    const uint64_t one = 1;
    /* A full counter (never, at 2^64 - 2) or EAGAIN still leaves the fd
     * readable, which is all the loop needs. */
    if (write(notify_fd, &one, sizeof one) != (ssize_t)sizeof one) {
    }
}

static void *lane_thread(void *argument) {
    struct lane *lane = argument;
    pthread_mutex_lock(&lock);
    for (;;) {
        while (lane->head == NULL && !stopping) pthread_cond_wait(&lane->wake, &lock);
        if (stopping) break;
        struct work *work = lane->head;
        lane->head = work->next;
        if (lane->head == NULL) lane->tail = NULL;
        work->state = WORK_RUNNING;
        pthread_mutex_unlock(&lock);

        work->run(work);

        pthread_mutex_lock(&lock);
        work->state = WORK_FINISHED;
        work->next = NULL;
        if (finished_tail != NULL) finished_tail->next = work;
        else finished_head = work;
        finished_tail = work;
        notify();
    }
    lane->ended = 1;
    pthread_cond_broadcast(&ended_cond);
    pthread_mutex_unlock(&lock);
    return NULL;
}

int workers_start(void) {
    if (notify_fd >= 0) return 0;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&ended_cond, &attributes);
    for (unsigned k = 0; k < WORK_LANES; ++k) {
        pthread_cond_init(&lanes[k].wake, NULL);
        lanes[k].index = k;
    }
    pthread_condattr_destroy(&attributes);
    notify_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    return notify_fd >= 0 ? 0 : errno;
}

int workers_fd(void) { return notify_fd; }

/* The lane's thread, made with its first work. It blocks every signal:
 * they are the loop's (ipmi_sim's shutdown handlers run there). */
static int start_lane(struct lane *lane) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const int error = pthread_create(&lane->thread, NULL, lane_thread, lane);
    pthread_sigmask(SIG_SETMASK, &previous, NULL);
    if (error == 0) lane->started = 1;
    return error;
}

int workers_submit(struct work *work) {
    if (work->lane >= WORK_LANES) return EINVAL;
    struct lane *lane = &lanes[work->lane];
    pthread_mutex_lock(&lock);
    int error = stopping ? ESHUTDOWN : 0;
    if (error == 0 && !lane->started) error = start_lane(lane);
    if (error == 0) {
        work->next = NULL;
        work->state = WORK_QUEUED;
        if (lane->tail != NULL) lane->tail->next = work;
        else lane->head = work;
        lane->tail = work;
        ++pending;
        pthread_cond_signal(&lane->wake);
    }
    pthread_mutex_unlock(&lock);
    return error;
}

int workers_cancel(struct work *work) {
    int taken = 0;
    pthread_mutex_lock(&lock);
    if (work->state == WORK_QUEUED) {
        struct lane *lane = &lanes[work->lane];
        struct work **link = &lane->head, *before = NULL;
        while (*link != NULL && *link != work) {
            before = *link;
            link = &(*link)->next;
        }
        if (*link == work) {
            *link = work->next;
            if (lane->tail == work) lane->tail = before;
            work->state = 0;
            --pending;
            taken = 1;
        }
    }
    pthread_mutex_unlock(&lock);
    return taken;
}

void workers_collect(void) {
    uint64_t count = 0;
    if (read(notify_fd, &count, sizeof count) < 0) {
        /* EAGAIN: another collect took the count; the list says what is there */
    }
    pthread_mutex_lock(&lock);
    struct work *work = finished_head;
    finished_head = finished_tail = NULL;
    pthread_mutex_unlock(&lock);
    while (work != NULL) {
        struct work *next = work->next;
        pthread_mutex_lock(&lock);
        work->state = 0;
        --pending;
        pthread_mutex_unlock(&lock);
        work->done(work); /* may free the work, or submit new work */
        work = next;
    }
}

unsigned workers_pending(void) {
    pthread_mutex_lock(&lock);
    const unsigned count = pending;
    pthread_mutex_unlock(&lock);
    return count;
}

int workers_stop(unsigned timeout_ms) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    pthread_mutex_lock(&lock);
    stopping = 1;
    for (unsigned k = 0; k < WORK_LANES; ++k) pthread_cond_signal(&lanes[k].wake);
    int error = 0;
    for (unsigned k = 0; k < WORK_LANES && error == 0; ++k)
        while (lanes[k].started && !lanes[k].ended && error == 0)
            error = pthread_cond_timedwait(&ended_cond, &lock, &until);
    pthread_mutex_unlock(&lock);
    if (error != 0) return ETIMEDOUT;
    for (unsigned k = 0; k < WORK_LANES; ++k)
        if (lanes[k].started) {
            pthread_join(lanes[k].thread, NULL);
            lanes[k].started = 0;
        }
    return 0;
}
