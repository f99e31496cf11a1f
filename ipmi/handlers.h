/*
 * ipmi_sim's command handlers, where the module answers a standard command
 * itself or mends ipmi_sim's answer: each replaced handler is kept, to be
 * called for what the module leaves to ipmi_sim.
 */
#ifndef VESMORA_IPMI_HANDLERS_H
#define VESMORA_IPMI_HANDLERS_H

#include <OpenIPMI/mcserv.h>

/* An answer of its completion code alone. */
static inline void answer_now(unsigned char *rdata, unsigned int *rdata_len, unsigned char code) {
    rdata[0] = code;
    *rdata_len = 1;
}

/* Network functions whose tables the module reaches. */
enum { NETFN_CHASSIS = 0x00, NETFN_SENSOR_EVENT = 0x04, NETFN_APP = 0x06, NETFN_STORAGE = 0x0a };

/* Puts `mine` in place of ipmi_sim's handler of the command; 0, or an
 * errno (EINVAL: a network function without a table here, or ipmi_sim has
 * no handler there to keep). */
int handler_replace(unsigned char netfn, unsigned char cmd, cmd_handler_f mine);

/* Runs ipmi_sim's own handler of the command on `msg` (the one kept when
 * the module replaced it). */
void handler_ipmi_sim(unsigned char netfn, lmc_data_t *mc, msg_t *msg, unsigned char *rdata,
                      unsigned int *rdata_len);

/* Asks ipmi_sim's own handler with a request made here: the answer's
 * length (its completion code first in rdata), or 0 when there is none. */
unsigned handler_ask(lmc_data_t *mc, unsigned char netfn, unsigned char cmd, unsigned char lun,
                     const unsigned char *data, unsigned len, unsigned char *rdata, unsigned rdata_size);

#endif
