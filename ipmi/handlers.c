/* ipmi_sim's command handlers, kept where the module replaces them. */
#include <errno.h>
#include <string.h>

#include <OpenIPMI/ipmi_err.h>

#include "handlers.h"
#include "ipmi_sim_exports.h"

/* ipmi_sim's own handlers, by network function, read before the module
 * replaced any. */
static cmd_handler_f kept_chassis[256], kept_sensor_event[256], kept_app[256], kept_storage[256];

/* Pairs ipmi_sim's live table with the array that saves its entries. Both have 256 entries, so an
   unsigned char command indexes either without a bounds check. For a network function not listed,
   the result is NULL and *kept is left unset. */
static cmd_handler_f *table(unsigned char netfn, cmd_handler_f **kept) {
    switch (netfn) {
    case NETFN_CHASSIS: *kept = kept_chassis; return chassis_netfn_handlers;
    case NETFN_SENSOR_EVENT: *kept = kept_sensor_event; return sensor_event_netfn_handlers;
    case NETFN_APP: *kept = kept_app; return app_netfn_handlers;
    case NETFN_STORAGE: *kept = kept_storage; return storage_netfn_handlers;
    default: return NULL;
    }
}

static cmd_handler_f ipmi_sim_handler(unsigned char netfn, unsigned char cmd) {
    cmd_handler_f *kept = NULL;
    cmd_handler_f *handlers = table(netfn, &kept);
    if (handlers == NULL) return NULL;
    /* The saved handler comes first: after a replacement the live entry is the module's own, and
       get_watchdog_timer, for one, would end up calling itself. */
    return kept[cmd] != NULL ? kept[cmd] : handlers[cmd];
}

int handler_replace(unsigned char netfn, unsigned char cmd, cmd_handler_f mine) {
    cmd_handler_f *kept = NULL;
    cmd_handler_f *handlers = table(netfn, &kept);
    if (handlers == NULL) return EINVAL;
    /* Only the first replacement saves the entry; a second one for the same command would
       otherwise save the module's handler as ipmi_sim's. */
    if (kept[cmd] == NULL) {
        if (handlers[cmd] == NULL) return EINVAL;
        kept[cmd] = handlers[cmd];
    }
    return ipmi_emu_register_cmd_handler(netfn, cmd, mine, NULL);
}

void handler_ipmi_sim(unsigned char netfn, lmc_data_t *mc, msg_t *msg, unsigned char *rdata,
                      unsigned int *rdata_len) {
    const cmd_handler_f theirs = ipmi_sim_handler(netfn, msg->cmd);
    if (theirs != NULL) {
        theirs(mc, msg, rdata, rdata_len, NULL);
        return;
    }
    answer_now(rdata, rdata_len, IPMI_INVALID_CMD_CC);
}

unsigned handler_ask(lmc_data_t *mc, unsigned char netfn, unsigned char cmd, unsigned char lun,
                     const unsigned char *data, unsigned len, unsigned char *rdata, unsigned rdata_size) {
    const cmd_handler_f theirs = ipmi_sim_handler(netfn, cmd);
    /* ipmi_sim's handlers answer at most a few dozen bytes (its own
     * buffer for an answer is 36). */
    if (theirs == NULL || rdata_size < 36) return 0;
    /* The handler works on a copy, so the caller's const bytes stay as they are; a request of 33
       bytes or more gets 0, as no answer does. */
    unsigned char request[32];
    if (len > sizeof request) return 0;
    memcpy(request, data, len);
    msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.netfn = netfn;
    msg.cmd = cmd;
    msg.rs_lun = lun;
    msg.data = request;
    msg.len = len;
    /* Stays 0 if the handler sets no length, which the caller reads as no answer. */
    unsigned int answer_len = 0;
    theirs(mc, &msg, rdata, &answer_len, NULL);
    return answer_len;
}
