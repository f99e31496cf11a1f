/*
 * Answers of ipmi_sim 2.0.33 that a strict client refuses, mended where the
 * module can do so without taking the command over.
 *
 * Get Watchdog Timer (bmc_app.c, handle_get_watchdog_timer) writes all 8
 * data bytes, the present countdown last, but answers a length of 7 with
 * the completion code: the countdown is cut off, and a client reads what
 * follows in its own buffer (ipmitool: "Present Countdown: 4189.2 sec").
 *
 * The SEL's clock starts at 0 when ipmi_sim starts (bmc_storage.c: its
 * monotonic time plus an offset that only Set SEL Time changes), so every
 * event logged would carry a time before 1970-01-01 plus the uptime, which
 * ipmitool and FreeIPMI show as "Pre-Init" and "PostInit", not a date. The
 * module sets it from the system's clock when ipmi_sim has started, through
 * ipmi_sim's own Set SEL Time; a client may set it again.
 */
#include <stdint.h>
#include <time.h>

#include <OpenIPMI/ipmi_err.h>
#include <OpenIPMI/ipmi_msgbits.h>

#include "handlers.h"
#include "mends.h"
#include "module_log.h"

enum { WATCHDOG_ANSWER_LENGTH = 9 }; /* the completion code and 8 bytes */

static void get_watchdog_timer(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
                               void *cb_data) {
    (void)cb_data;
    handler_ipmi_sim(NETFN_APP, mc, msg, rdata, rdata_len);
    if (rdata[0] == 0 && *rdata_len == WATCHDOG_ANSWER_LENGTH - 2) *rdata_len = WATCHDOG_ANSWER_LENGTH;
}

int mends_register(void) { return handler_replace(NETFN_APP, IPMI_GET_WATCHDOG_TIMER_CMD, get_watchdog_timer); }

void mends_set_sel_clock(lmc_data_t *mc) {
    const uint32_t now = (uint32_t)time(NULL);
    const unsigned char request[4] = {(unsigned char)now, (unsigned char)(now >> 8), (unsigned char)(now >> 16),
                                      (unsigned char)(now >> 24)};
    unsigned char answer[40];
    const unsigned length = handler_ask(mc, NETFN_STORAGE, IPMI_SET_SEL_TIME_CMD, 0, request, sizeof request, answer,
                                        sizeof answer);
    /* invalid command: an MC without a SEL (mc_add's device support) */
    if (length >= 1 && answer[0] != 0 && answer[0] != IPMI_INVALID_CMD_CC)
        module_log(SETUP_ERROR, "cannot set the SEL's clock: Set SEL Time answered 0x%02x", answer[0]);
}
