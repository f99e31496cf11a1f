/*
 * Worker threads that make the module's libvesmora calls off ipmi_sim's
 * event loop. Nothing here knows ipmi_sim: the module submits work from the
 * loop, a worker runs it, and the loop collects it when workers_fd() is
 * readable (workers_notified), which runs its `done` there.
 *
 * One lane per I2C bus (libvesmora lets buses work at once) and one for
 * each other family: work on one lane runs in the order submitted, one at
 * a time, and never waits for another lane. A lane's thread is made with
 * its first work. Every function but `run` is called from one thread, the
 * loop's.
 */
#ifndef VESMORA_IPMI_WORKERS_H
#define VESMORA_IPMI_WORKERS_H

enum {
    WORK_LANE_I2C = 0, /* + the bus number, 0 to 255 */
    WORK_LANE_GPIO = 256,
    WORK_LANE_FAN,
    WORK_LANE_PECI,
    WORK_LANES
};

struct work;
typedef void (*work_fn)(struct work *work);

/* Embedded in the submitter's own record, which it owns: the workers hold
 * it from workers_submit until its `done` has run, or workers_cancel has
 * taken it back. */
struct work {
    unsigned lane;
    work_fn run;  /* on the lane's thread */
    work_fn done; /* on the loop, in workers_notified or workers_collect, once `run` has returned */

    /* the workers' own */
    struct work *next;
    int state;
};

/* Makes the notification descriptor; 0, or an errno. */
int workers_start(void);

/* Readable while finished work waits to be collected; its handler calls
 * workers_notified. It may be readable with nothing to collect (a worker's
 * notification that came after a workers_collect took its work). */
int workers_fd(void);

/* Queues `work` on its lane; 0, or an errno (no thread could be made). */
int workers_submit(struct work *work);

/* Takes back work that has not started: 1, and neither `run` nor `done`
 * will be called; 0 when it is running or has run (its `done` follows). */
int workers_cancel(struct work *work);

/* The handler of workers_fd(): clears its notification, whatever there is
 * to collect, then runs `done` of each work that has finished, in the order
 * they finished. Only this clears a notification that came with nothing to
 * collect, so a loop that waits on the descriptor calls this, never
 * workers_collect alone (the descriptor would stay readable). */
void workers_notified(void);

/* The same, for a call beside the handler (to take in what has finished
 * before the loop's next turn): returns at once when nothing has finished,
 * and leaves the descriptor to workers_notified then. */
void workers_collect(void);

/* How many works are queued or running. */
unsigned workers_pending(void);

/* Asks every thread to end once its current work returns (queued work is
 * dropped) and waits at most `timeout_ms` for them: 0 when all have
 * ended, ETIMEDOUT while a call is still running. */
int workers_stop(unsigned timeout_ms);

#endif
