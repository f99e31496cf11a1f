/*
 * Commands the module answers once their libvesmora calls have run on a
 * worker thread, so that ipmi_sim's loop never waits for hardware. The
 * answer goes out when the calls end, or REPLY_TIMEOUT_MS after the
 * request as 0xc3 (time-out), the late result then thrown away.
 */
#ifndef VESMORA_IPMI_REPLIES_H
#define VESMORA_IPMI_REPLIES_H

#include <OpenIPMI/lanserv.h>

#include "workers.h"

/* Below the one second after which ipmitool and FreeIPMI send a request
 * again: a client never repeats a request whose answer is still due. */
#define REPLY_TIMEOUT_MS 800

struct reply {
    struct work work; /* first: the caller sets lane and run; done is replies.c's */
    /* On the loop, once `run` has returned: fills the answer, completion
     * code first (at most 32 bytes). */
    void (*answer)(struct reply *reply, unsigned char *rdata, unsigned int *rdata_len);

    /* replies.c's */
    msg_t *claimed_msg;
    const unsigned char *claimed_rdata;
    msg_t *msg;
    channel_t *chan;
    ipmi_timer_t *timer;
    int state;
    struct reply *next_dead;
};

/* At module init. */
void replies_init(sys_data_t *sys);

/*
 * Called by a command handler with its request, in place of answering it:
 * `reply`, allocated with malloc (whatever record it begins), is submitted
 * to its lane and answered when it ends, then freed. 1: the handler
 * returns at once, its answer to come. 0: the request cannot be answered
 * later (it was not made on a channel that the module can answer later on,
 * such as one bridged over IPMB, or no worker could start): rdata holds the
 * answer to send now, and `reply` is freed.
 */
int reply_later(struct reply *reply, lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len);

#endif
