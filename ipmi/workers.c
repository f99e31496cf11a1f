/*
 * Worker threads: a queue, a lock and a thread per lane, and the finished
 * work on one list that the workers push onto without a lock (an atomic
 * stack, newest first), with an eventfd that tells the loop it is not
 * empty. No lock is ever held across a call.
 *
 * What a hand-over costs is mostly its wake-ups (a futex and a thread
 * switch each way) and the threads waiting for each other's locks, so
 * there are as few of both as the work allows: lanes share no lock; the
 * eventfd is written only by the worker that finds the finished list empty,
 * and read before the list is taken whole (so that no notification is
 * lost); a lane's thread is woken only from its wait, and goes through its
 * whole queue before it waits again.
 *
 * A worker pushes its work and then writes the eventfd, so a collect that
 * comes between the two takes the work and leaves the write to come: the
 * eventfd is then readable with nothing on the list. workers_notified, the
 * descriptor's handler, reads it whatever the list holds, so that such a
 * write costs the loop one turn; workers_collect, called beside the
 * handler, reads it only when there is work to take.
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
    pthread_mutex_t lock; /* its queue and waiting */
    pthread_cond_t wake;
    struct work *head, *tail; /* queued */
    int waiting;              /* its thread waits for work */
    pthread_t thread;
    int started; /* the loop's: its thread exists */
    int ended;   /* under stop_lock: its thread has returned */
};

static struct lane lanes[WORK_LANES];
static struct work *finished; /* atomic: the finished works, newest first */
static unsigned pending;      /* atomic */
static int stopping;          /* atomic */
static int notify_fd = -1;
static pthread_mutex_t stop_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t ended_cond; /* a thread ended: for workers_stop */

static void set_state(struct work *work, int state) { __atomic_store_n(&work->state, state, __ATOMIC_RELEASE); }
static int state_of(struct work *work) { return __atomic_load_n(&work->state, __ATOMIC_ACQUIRE); }
static int is_stopping(void) { return __atomic_load_n(&stopping, __ATOMIC_ACQUIRE); }

static void notify(void) {
    const uint64_t one = 1;
    /* A full counter (never, at 2^64 - 2) or EAGAIN still leaves the fd
     * readable, which is all the loop needs. */
    if (write(notify_fd, &one, sizeof one) != (ssize_t)sizeof one) {
    }
}

/* On a worker: `work` onto the finished list; the one that finds the list
 * empty tells the loop. */
static void push_finished(struct work *work) {
    struct work *top = __atomic_load_n(&finished, __ATOMIC_RELAXED);
    do {
        work->next = top;
    } while (!__atomic_compare_exchange_n(&finished, &top, work, 1, __ATOMIC_RELEASE, __ATOMIC_RELAXED));
    if (top == NULL) notify();
}

static void *lane_thread(void *argument) {
    struct lane *lane = argument;
    pthread_mutex_lock(&lane->lock);
    for (;;) {
        lane->waiting = 1;
        while (lane->head == NULL && !is_stopping()) pthread_cond_wait(&lane->wake, &lane->lock);
        lane->waiting = 0;
        if (is_stopping()) break;
        struct work *work = lane->head;
        lane->head = work->next;
        if (lane->head == NULL) lane->tail = NULL;
        set_state(work, WORK_RUNNING);
        pthread_mutex_unlock(&lane->lock);

        work->run(work);
        set_state(work, WORK_FINISHED);
        push_finished(work);

        pthread_mutex_lock(&lane->lock);
    }
    pthread_mutex_unlock(&lane->lock);
    pthread_mutex_lock(&stop_lock);
    lane->ended = 1;
    pthread_cond_broadcast(&ended_cond);
    pthread_mutex_unlock(&stop_lock);
    return NULL;
}

int workers_start(void) {
    if (notify_fd >= 0) return 0;
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&ended_cond, &attributes);
    pthread_condattr_destroy(&attributes);
    for (unsigned k = 0; k < WORK_LANES; ++k) {
        pthread_mutex_init(&lanes[k].lock, NULL);
        pthread_cond_init(&lanes[k].wake, NULL);
    }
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
    pthread_mutex_lock(&lane->lock);
    int error = is_stopping() ? ESHUTDOWN : 0;
    if (error == 0 && !lane->started) error = start_lane(lane);
    if (error == 0) {
        work->next = NULL;
        set_state(work, WORK_QUEUED);
        if (lane->tail != NULL) lane->tail->next = work;
        else lane->head = work;
        lane->tail = work;
        __atomic_add_fetch(&pending, 1, __ATOMIC_RELAXED);
        if (lane->waiting) pthread_cond_signal(&lane->wake);
    }
    pthread_mutex_unlock(&lane->lock);
    return error;
}

int workers_cancel(struct work *work) {
    if (work->lane >= WORK_LANES) return 0;
    struct lane *lane = &lanes[work->lane];
    int taken = 0;
    pthread_mutex_lock(&lane->lock);
    if (state_of(work) == WORK_QUEUED) {
        struct work **link = &lane->head, *before = NULL;
        while (*link != NULL && *link != work) {
            before = *link;
            link = &(*link)->next;
        }
        if (*link == work) {
            *link = work->next;
            if (lane->tail == work) lane->tail = before;
            set_state(work, 0);
            __atomic_sub_fetch(&pending, 1, __ATOMIC_RELAXED);
            taken = 1;
        }
    }
    pthread_mutex_unlock(&lane->lock);
    return taken;
}

/* On the loop: runs `done` of each work on the finished list, oldest first. */
static void take_finished(void) {
    struct work *newest = __atomic_exchange_n(&finished, NULL, __ATOMIC_ACQUIRE), *work = NULL;
    while (newest != NULL) { /* oldest first */
        struct work *next = newest->next;
        newest->next = work;
        work = newest;
        newest = next;
    }
    while (work != NULL) {
        struct work *next = work->next;
        set_state(work, 0);
        __atomic_sub_fetch(&pending, 1, __ATOMIC_RELAXED);
        work->done(work); /* may free the work, or submit new work */
        work = next;
    }
}

/* The count is cleared before the list is taken: a worker that finds the
 * list empty after that writes it again. */
static void clear_notification(void) {
    uint64_t count = 0;
    if (read(notify_fd, &count, sizeof count) < 0) {
        /* EAGAIN: nothing counted; the list is what is there */
    }
}

void workers_collect(void) {
    if (__atomic_load_n(&finished, __ATOMIC_ACQUIRE) == NULL) return;
    clear_notification();
    take_finished();
}

void workers_notified(void) {
    clear_notification();
    take_finished();
}

unsigned workers_pending(void) { return __atomic_load_n(&pending, __ATOMIC_RELAXED); }

int workers_stop(unsigned timeout_ms) {
    struct timespec until;
    clock_gettime(CLOCK_MONOTONIC, &until);
    until.tv_sec += timeout_ms / 1000;
    until.tv_nsec += (long)(timeout_ms % 1000) * 1000000L;
    if (until.tv_nsec >= 1000000000L) {
        until.tv_sec += 1;
        until.tv_nsec -= 1000000000L;
    }
    __atomic_store_n(&stopping, 1, __ATOMIC_RELEASE);
    for (unsigned k = 0; k < WORK_LANES; ++k) {
        if (!lanes[k].started) continue;
        pthread_mutex_lock(&lanes[k].lock);
        pthread_cond_signal(&lanes[k].wake);
        pthread_mutex_unlock(&lanes[k].lock);
    }
    int error = 0;
    pthread_mutex_lock(&stop_lock);
    for (unsigned k = 0; k < WORK_LANES && error == 0; ++k)
        while (lanes[k].started && !lanes[k].ended && error == 0)
            error = pthread_cond_timedwait(&ended_cond, &stop_lock, &until);
    pthread_mutex_unlock(&stop_lock);
    if (error != 0) return ETIMEDOUT;
    for (unsigned k = 0; k < WORK_LANES; ++k)
        if (lanes[k].started) {
            pthread_join(lanes[k].thread, NULL);
            lanes[k].started = 0;
        }
    return 0;
}
