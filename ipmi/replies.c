/*
 * Answering later. ipmi_sim's loop hands a command to its handler and sends
 * what the handler leaves in rdata at once, through ipmi_handle_smi_rsp,
 * which first asks the channel's oem_handle_rsp; a nonzero answer there
 * means "the OEM code handled the response itself", and the message is
 * then the OEM code's to answer and free (lanserv.h). The module's
 * oem_handle_rsp, put on a channel when a command first comes in on it,
 * claims the answer to the request that its handler has just deferred (the
 * same message, the same answer buffer, within the same call of the loop),
 * keeps the message, and sends the answer with the channel's return_rsp
 * when the work ends or the time-out comes first.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <OpenIPMI/ipmi_err.h>
#include <OpenIPMI/mcserv.h>

#include "privilege.h"
#include "replies.h"

enum {
    REPLY_CLAIMING = 1, /* deferred by its handler; ipmi_sim about to send the placeholder */
    REPLY_WAITING,      /* the module's to answer */
    REPLY_ANSWERED,     /* answered (0xc3): its result is thrown away */
    REPLY_ORPHANED,     /* the placeholder went out: its result is thrown away */
};

#define MAX_HOOKED_CHANNELS 64

static sys_data_t *reply_sys;
static struct reply *claiming;
static struct reply *dead; /* ended, with a timer that may not be freed from inside its own callback */

static struct {
    channel_t *chan;
    int (*previous)(channel_t *chan, msg_t *msg, rsp_msg_t *rsp);
} hooked[MAX_HOOKED_CHANNELS];
static unsigned hooked_count;

void replies_init(sys_data_t *sys) { reply_sys = sys; }

static void bury_dead(void) {
    while (dead != NULL) {
        struct reply *next = dead->next_dead;
        if (dead->timer != NULL) reply_sys->free_timer(dead->timer);
        free(dead);
        dead = next;
    }
}

static void release(struct reply *reply) {
    if (reply->timer != NULL) reply_sys->stop_timer(reply->timer);
    reply->next_dead = dead;
    dead = reply;
}

static void send_answer(struct reply *reply, unsigned char *data, unsigned int length) {
    rsp_msg_t answer = {.netfn = (uint8_t)(reply->msg->netfn | 1), .cmd = reply->msg->cmd,
                        .data_len = (unsigned short)length, .data = data};
    reply->chan->return_rsp(reply->chan, reply->msg, &answer);
    reply->chan->free(reply->chan, reply->msg);
    reply->msg = NULL;
}

static int on_response(channel_t *chan, msg_t *msg, rsp_msg_t *rsp);

static unsigned hook_index(const channel_t *chan) {
    for (unsigned k = 0; k < hooked_count; ++k)
        if (hooked[k].chan == chan) return k;
    return hooked_count;
}

/* The channel's answers pass through on_response from now on; 0 when no
 * more channels can be hooked. */
static int hook(channel_t *chan) {
    if (chan->oem.oem_handle_rsp == on_response) return 1;
    unsigned k = hook_index(chan);
    if (k == hooked_count) {
        if (hooked_count == MAX_HOOKED_CHANNELS) return 0;
        hooked[hooked_count++].chan = chan;
    }
    hooked[k].previous = chan->oem.oem_handle_rsp;
    chan->oem.oem_handle_rsp = on_response;
    return 1;
}

static int on_response(channel_t *chan, msg_t *msg, rsp_msg_t *rsp) {
    struct reply *reply = claiming;
    claiming = NULL;
    if (reply != NULL) {
        if (reply->claimed_msg == msg && reply->claimed_rdata == rsp->data) {
            reply->msg = msg;
            reply->chan = chan;
            reply->state = REPLY_WAITING;
            struct timeval bound = {REPLY_TIMEOUT_MS / 1000, (REPLY_TIMEOUT_MS % 1000) * 1000};
            reply_sys->start_timer(reply->timer, &bound);
            return 1;
        }
        reply->state = REPLY_ORPHANED;
    }
    const unsigned k = hook_index(chan);
    if (k == hooked_count || hooked[k].previous == NULL) return 0;
    const int handled = hooked[k].previous(chan, msg, rsp);
    /* ipmi_sim's own handler of channel 15 (look_for_get_devid) takes
     * itself out once it has seen the Get Device ID answer it waits for:
     * whatever it leaves there comes next after the module's. */
    if (chan->oem.oem_handle_rsp != on_response) {
        hooked[k].previous = chan->oem.oem_handle_rsp;
        chan->oem.oem_handle_rsp = on_response;
    }
    return handled;
}

static void timed_out(void *cb_data) {
    struct reply *reply = cb_data;
    if (reply->state != REPLY_WAITING) return;
    unsigned char code = IPMI_TIMEOUT_CC;
    send_answer(reply, &code, 1);
    reply->state = REPLY_ANSWERED;
    /* Work that has not started never will: the client was told it timed
     * out, and a write it asked for must not happen after that. */
    if (workers_cancel(&reply->work)) {
        reply->next_dead = dead;
        dead = reply;
    }
}

static void reply_done(struct work *work) {
    struct reply *reply = (struct reply *)work;
    if (reply->state == REPLY_WAITING) {
        unsigned char answer[36];
        unsigned int length = 1;
        answer[0] = IPMI_UNKNOWN_ERR_CC;
        reply->answer(reply, answer, &length);
        send_answer(reply, answer, length);
    } else if (reply->state == REPLY_CLAIMING && claiming == reply) {
        claiming = NULL;
    }
    release(reply);
    bury_dead(); /* not inside a timer's own callback: every timer may go */
}

int reply_later(struct reply *reply, lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len) {
    bury_dead();
    if (claiming != NULL) { /* its answer never came through a channel the module hooks */
        claiming->state = REPLY_ORPHANED;
        claiming = NULL;
    }
    /* Channel 0 is IPMB: a request bridged there with Send Message is
     * answered inside ipmi_sim's Send Message, never through a channel's
     * answer. */
    channel_t *chan = msg->channel != 0 ? privilege_channel(mc, msg) : NULL;
    rdata[0] = IPMI_NOT_SUPPORTED_IN_PRESENT_STATE_CC;
    *rdata_len = 1;
    if (chan == NULL || chan->return_rsp == NULL || chan->free == NULL || !hook(chan) ||
        reply_sys->alloc_timer(reply_sys, timed_out, reply, &reply->timer) != 0) {
        free(reply);
        return 0;
    }
    reply->work.done = reply_done;
    reply->state = REPLY_CLAIMING;
    reply->claimed_msg = msg;
    reply->claimed_rdata = rdata;
    if (workers_submit(&reply->work) != 0) {
        reply_sys->free_timer(reply->timer);
        free(reply);
        rdata[0] = IPMI_NODE_BUSY_CC;
        return 0;
    }
    claiming = reply;
    return 1;
}
