/*
 * Who may do what: each LAN session held to its account's configured
 * privilege and its channel's limit, the privilege a request is made at,
 * and the RMCP+ session set-up mended where ipmi_sim 2.0.33 gets it wrong.
 */
#ifndef VESMORA_IPMI_PRIVILEGE_H
#define VESMORA_IPMI_PRIVILEGE_H

#include <stdbool.h>

#include <OpenIPMI/lanserv.h>

/* IPMI's privilege levels; PRIVILEGE_NONE: the request has none. */
enum { PRIVILEGE_NONE = 0, PRIVILEGE_CALLBACK = 1, PRIVILEGE_USER = 2, PRIVILEGE_OPERATOR = 3, PRIVILEGE_ADMIN = 4 };

/* At module init, once ipmi_sim has read its LAN configuration: checks
 * that each LAN channel's data has the layout of the installed headers
 * (nonzero, with a line on stderr, when it does not), holds each channel's
 * sessions to their accounts, and mends the Open Session answer. */
int privilege_init(sys_data_t *sys);

/* After the emulator commands (the channels are set up): checks the layout
 * of each LAN channel's session table; nonzero, with a line, when it
 * differs. */
int privilege_check_sessions(void);

/*
 * The privilege `msg` acts with: on a channel with sessions, the session's
 * level held to its account's configured level and the channel's limit;
 * on a channel without sessions (the system interface: in-band KCS),
 * administrator, and *in_band is set. PRIVILEGE_NONE for anything else.
 */
int privilege_of(lmc_data_t *mc, const msg_t *msg, bool *in_band);

/* The channel `msg` came in on, or NULL. */
channel_t *privilege_channel(lmc_data_t *mc, const msg_t *msg);

#endif
