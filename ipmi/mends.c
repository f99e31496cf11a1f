/*
 * Answers of ipmi_sim 2.0.33 that a strict client refuses, mended where the
 * module can do so without taking the command over.
 *
 * Get Watchdog Timer (bmc_app.c, handle_get_watchdog_timer) writes all 8
 * data bytes, the present countdown last, but answers a length of 7 with
 * the completion code: the countdown is cut off, and a client reads what
 * follows in its own buffer (ipmitool: "Present Countdown: 4189.2 sec").
 */
#include <OpenIPMI/ipmi_msgbits.h>

#include "handlers.h"
#include "mends.h"

enum { WATCHDOG_ANSWER_LENGTH = 9 }; /* the completion code and 8 bytes */

static void get_watchdog_timer(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
                               void *cb_data) {
    (void)cb_data;
    handler_ipmi_sim(NETFN_APP, mc, msg, rdata, rdata_len);
    if (rdata[0] == 0 && *rdata_len == WATCHDOG_ANSWER_LENGTH - 2) *rdata_len = WATCHDOG_ANSWER_LENGTH;
}

int mends_register(void) { return handler_replace(NETFN_APP, IPMI_GET_WATCHDOG_TIMER_CMD, get_watchdog_timer); }
