/*
 * No session above its account.
 *
 * ipmi_sim 2.0.33 sets up an RMCP+ session in handle_rakp1_payload
 * (lanserv/lanserv_ipmi.c): it takes the role the client asks for as the
 * session's maximum privilege and looks the user up by name alone, without
 * comparing the account's configured privilege or the channel's limit
 * (handle_activate_session_cmd, the IPMI 1.5 path, does compare). An
 * account configured `user` that asks for ADMINISTRATOR is then granted
 * it: Set Session Privilege raises the session to it, and ipmi_sim's
 * permission check (handle_normal_session) judges every command by it.
 *
 * The mend: each LAN channel's oem_handle_msg, which ipmi_sim calls for
 * every message of a session before that permission check, holds the
 * session's privilege to the lower of the account's configured privilege
 * and the channel's limit. ipmi_sim then refuses what the account may not
 * do (0xd4), standard commands such as chassis control included. A Set
 * Session Privilege that asks for more is answered here with the level
 * granted, the account's, rather than refused: the session stays open at
 * that level, so that a client's default request (ipmitool asks for
 * ADMINISTRATOR) still reads sensors with a user's account, and is
 * refused, command by command, what the account may not do. The module's
 * own commands check again, with privilege_of.
 *
 * The structures read here are those of the installed lanserv.h; that the
 * running ipmi_sim lays them out the same way is checked on values ipmi_sim
 * itself sets (each LAN channel's data points back at its channel and at
 * the MC's users; each session slot holds its own index).
 */
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include <OpenIPMI/ipmi_err.h>
#include <OpenIPMI/ipmi_mc.h>
#include <OpenIPMI/ipmi_msgbits.h>
#include <OpenIPMI/mcserv.h>

#include "ipmi_sim_exports.h"
#include "module_log.h"
#include "privilege.h"

#define MAX_LAN_CHANNELS 32
#define PAYLOAD_OPEN_SESSION 0x10

struct lan_channel {
    channel_t *chan;
    lanserv_data_t *lan;
    unsigned mc_address;
    int (*previous)(channel_t *chan, msg_t *msg); /* the oem_handle_msg the module chains to */
};

static struct lan_channel lans[MAX_LAN_CHANNELS];
static unsigned lan_count;
static sys_data_t *module_sys;
static ipmi_payload_handler_cb ipmi_sim_open_session;
static bool layout_differs; /* seen at run time: every session message is refused */

static const char layout_remedy[] =
    "does not have the layout of the lanserv.h the module was built with (OpenIPMI 2.0.33): this ipmi_sim "
    "is of another release; build the module with its headers";

static struct lan_channel *find_lan(const channel_t *chan) {
    for (unsigned k = 0; k < lan_count; ++k)
        if (lans[k].chan == chan) return &lans[k];
    return NULL;
}

/* The session of `sid`, as ipmi_sim's sid_to_session finds it: an even
 * number whose bits above the lowest give the slot. */
static session_t *find_session(struct lan_channel *l, uint32_t sid) {
    if (sid == 0 || (sid & 1) != 0) return NULL;
    const unsigned slot = (sid >> 1) & SESSION_MASK;
    if (slot > MAX_SESSIONS) return NULL;
    session_t *session = &l->lan->sessions[slot];
    if (session->handle != (int)slot) {
        if (!layout_differs)
            module_log(SETUP_ERROR, "LAN channel %u: session slot %u %s; every session message is refused",
                       l->chan->channel_num, slot, layout_remedy);
        layout_differs = true;
        return NULL;
    }
    if (!session->active || session->sid != sid) return NULL;
    return session;
}

/* The highest privilege the session's account may act with on its
 * channel: the account's configured maximum, at most the channel's limit. */
static int account_limit(const struct lan_channel *l, const session_t *session) {
    if (session->in_startup || session->userid < 1 || session->userid > MAX_USERS) return PRIVILEGE_NONE;
    const user_t *user = &l->lan->users[session->userid];
    if (!user->valid) return PRIVILEGE_NONE;
    int limit = user->privilege;
    if (limit > (int)l->chan->privilege_limit) limit = (int)l->chan->privilege_limit;
    if (limit > PRIVILEGE_ADMIN) limit = PRIVILEGE_ADMIN;
    return limit < PRIVILEGE_CALLBACK ? PRIVILEGE_NONE : limit;
}

static void answer(channel_t *chan, msg_t *msg, unsigned char *data, unsigned short length) {
    rsp_msg_t response = {.netfn = (uint8_t)(msg->netfn | 1), .cmd = msg->cmd, .data_len = length, .data = data};
    chan->return_rsp(chan, msg, &response);
}

static void refuse(channel_t *chan, msg_t *msg) {
    unsigned char code = IPMI_INSUFFICIENT_PRIVILEGE_CC;
    answer(chan, msg, &code, 1);
}

/* The LAN channel's oem_handle_msg: runs for each message of a session,
 * before ipmi_sim judges its privilege. */
static int hold_session(channel_t *chan, msg_t *msg) {
    struct lan_channel *l = find_lan(chan);
    if (l == NULL) return 0;
    session_t *session = find_session(l, msg->sid);
    if (layout_differs) {
        refuse(chan, msg);
        return 1;
    }
    if (session != NULL) {
        const int limit = account_limit(l, session);
        if (limit == PRIVILEGE_NONE) {
            refuse(chan, msg);
            return 1;
        }
        if (session->priv > limit) session->priv = (unsigned char)limit;
        if (msg->netfn == IPMI_APP_NETFN && msg->cmd == IPMI_SET_SESSION_PRIVILEGE_CMD && msg->len >= 1 &&
            (msg->data[0] & 0x0f) > limit && (msg->data[0] & 0x0f) <= PRIVILEGE_ADMIN) {
            session->priv = (unsigned char)limit;
            unsigned char granted[2] = {0, (unsigned char)limit};
            answer(chan, msg, granted, 2);
            return 1;
        }
    }
    return l->previous != NULL ? l->previous(chan, msg) : 0;
}

/*
 * The Open Session Request, before ipmi_sim's handle_open_session_payload
 * reads it. A requested maximum privilege of 0 means "the highest level
 * the proposed algorithms allow", and ipmi_sim echoes the 0 in its answer
 * where the level is due (FreeIPMI then refuses the session): the request
 * is given the channel's limit instead, which ipmi_sim then answers.
 * Authentication "none" would open a session for any user name without its
 * password, and integrity "none" would let anyone on the path change a
 * session's messages: an algorithm number that ipmi_sim does not know
 * stands in for either, and ipmi_sim answers the algorithm as refused.
 */
static void open_session(lanserv_data_t *lan, msg_t *msg) {
    struct lan_channel *l = find_lan(&lan->channel);
    if (l != NULL && msg->len >= 32) {
        unsigned char *request = msg->data;
        if ((request[1] & 0x0f) == 0) {
            unsigned limit = lan->channel.privilege_limit;
            if (limit > PRIVILEGE_ADMIN) limit = PRIVILEGE_ADMIN;
            request[1] = (unsigned char)((request[1] & 0xf0) | limit);
        }
        enum { ALGORITHM_UNKNOWN = 0x3f };
        if (request[11] == 8 && (request[12] & 0x3f) == 0) request[12] = (request[12] & 0xc0) | ALGORITHM_UNKNOWN;
        if (request[19] == 8 && (request[20] & 0x3f) == 0) request[20] = (request[20] & 0xc0) | ALGORITHM_UNKNOWN;
    }
    ipmi_sim_open_session(lan, msg);
}

int privilege_init(sys_data_t *sys) {
    module_sys = sys;
    for (unsigned address = 0; address < IPMI_MAX_MCS; ++address) {
        lmc_data_t *mc = sys->ipmb_addrs[address];
        if (mc == NULL) continue;
        channel_t **channels = sys->mc_get_channelset(mc);
        user_t *users = sys->mc_get_users(mc);
        for (unsigned number = 0; number < IPMI_MAX_CHANNELS; ++number) {
            channel_t *chan = channels[number];
            if (chan == NULL || chan->medium_type != IPMI_CHANNEL_MEDIUM_8023_LAN) continue;
            lanserv_data_t *lan = chan->chan_info;
            if (lan == NULL || &lan->channel != chan || lan->sysinfo != sys || lan->users != users ||
                chan->channel_num != number) {
                fprintf(stderr, "vesmora: LAN channel %u of MC 0x%02x %s\n", number, address, layout_remedy);
                return 1;
            }
            if (lan_count == MAX_LAN_CHANNELS) {
                fprintf(stderr, "vesmora: more than %d LAN channels\n", MAX_LAN_CHANNELS);
                return 1;
            }
            struct lan_channel *l = &lans[lan_count++];
            l->chan = chan;
            l->lan = lan;
            l->mc_address = address;
            l->previous = chan->oem.oem_handle_msg;
            chan->oem.oem_handle_msg = hold_session;
        }
    }
    if (lan_count > 0 && ipmi_sim_open_session == NULL) {
        ipmi_sim_open_session = payload_handlers[PAYLOAD_OPEN_SESSION];
        if (ipmi_sim_open_session == NULL) {
            fprintf(stderr, "vesmora: this ipmi_sim has no handler of the RMCP+ Open Session Request to mend\n");
            return 1;
        }
        payload_handlers[PAYLOAD_OPEN_SESSION] = open_session;
    }
    return 0;
}

int privilege_check_sessions(void) {
    for (unsigned k = 0; k < lan_count; ++k) {
        const struct lan_channel *l = &lans[k];
        if (l->chan->return_rsp == NULL) continue; /* its MC is not enabled: nothing is served there */
        for (unsigned slot = 0; slot <= MAX_SESSIONS; ++slot)
            if (l->lan->sessions[slot].handle != (int)slot) {
                fprintf(stderr, "vesmora: the session table of LAN channel %u of MC 0x%02x %s\n",
                        l->chan->channel_num, l->mc_address, layout_remedy);
                return 1;
            }
    }
    return 0;
}

channel_t *privilege_channel(lmc_data_t *mc, const msg_t *msg) {
    if (msg->orig_channel != NULL) return msg->orig_channel;
    if (module_sys == NULL || msg->channel >= IPMI_MAX_CHANNELS) return NULL;
    return module_sys->mc_get_channelset(mc)[msg->channel];
}

int privilege_of(lmc_data_t *mc, const msg_t *msg, bool *in_band) {
    *in_band = false;
    channel_t *chan = privilege_channel(mc, msg);
    if (chan == NULL) return PRIVILEGE_NONE;
    struct lan_channel *l = find_lan(chan);
    if (l != NULL) {
        session_t *session = find_session(l, msg->sid);
        if (session == NULL || layout_differs) return PRIVILEGE_NONE;
        const int limit = account_limit(l, session);
        return session->priv < limit ? session->priv : limit;
    }
    /* The system interface has no sessions: whoever reaches it (the host's
     * /dev/ipmi0) is administrator, as IPMI has it. */
    if (chan->session_support == IPMI_CHANNEL_SESSION_LESS && msg->sid == 0) {
        *in_band = true;
        return PRIVILEGE_ADMIN;
    }
    return PRIVILEGE_NONE;
}
