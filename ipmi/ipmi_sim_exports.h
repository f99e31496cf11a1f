/*
 * What ipmi_sim exports to its modules but the installed headers of
 * libopenipmi-dev do not declare. Written from OpenIPMI 2.0.33 (Debian 12's
 * openipmi 2.0.33-1), where these live in lanserv/emu.h and lanserv/config.c,
 * which are not installed. The build checks that the ipmi_sim it finds
 * defines each function listed in IPMI_SIM_UNDECLARED_EXPORTS
 * (check_exports.py); a release that changes one of them needs this file
 * read again against its sources.
 */
#ifndef VESMORA_IPMI_SIM_EXPORTS_H
#define VESMORA_IPMI_SIM_EXPORTS_H

#include <OpenIPMI/lanserv.h>
#include <OpenIPMI/mcserv.h>

/*
 * A kind of polled sensor that the emulator command `sensor_add ... poll
 * RATE NAME OPTIONS...` names (OpenIPMI 2.0.33, lanserv/emu.h).
 *
 * init: called by sensor_add with the rest of its line in `toks`, to be read
 * with mystrtok(NULL, " \t\n", toks); leaves the sensor's own data in
 * *rcb_data, or answers nonzero with *errstr set.
 * poll: called by ipmi_sim's timer every RATE ms while the sensor's SDR has
 * set scanning on; answers 0 with the raw value in *val (a threshold
 * sensor's reading byte, clamped to 255; a discrete sensor's state bits 0 to
 * 14), or nonzero with *errstr set, which ipmi_sim logs, keeping the last
 * value.
 * postinit: called once, right after the sensor was added.
 * next: ipmi_sim's own list link, set by ipmi_sensor_add_handler.
 */
struct ipmi_sensor_handler_s {
    char *name;
    int (*poll)(void *cb_data, unsigned int *val, const char **errstr);
    int (*init)(lmc_data_t *mc, unsigned char lun, unsigned char sensor_num, char **toks, void *cb_data,
                void **rcb_data, const char **errstr);
    int (*postinit)(void *cb_data, const char **errstr);
    void *cb_data;

    struct ipmi_sensor_handler_s *next;
};
typedef struct ipmi_sensor_handler_s ipmi_sensor_handler_t;

/*
 * A FRU inventory device's reads and writes (lanserv/emu.h): `op` says
 * which, `data` the bytes read or to write at `offset`; 0, or nonzero for
 * a failure (ipmi_sim answers 0xff). Called from ipmi_sim's Read and Write
 * FRU Data and from its emulator command mc_dump_fru_data.
 */
enum fru_io_cb_op { FRU_IO_READ, FRU_IO_WRITE };
typedef int (*fru_io_cb)(void *cb_data, enum fru_io_cb_op op, unsigned char *data, unsigned int offset,
                         unsigned int length);

/* X(return type, name, parameters): each checked against ipmi_sim's exports. */
#define IPMI_SIM_UNDECLARED_EXPORTS(X)                                                              \
    /* Adds a kind of polled sensor; the handler must live for good. */                            \
    X(int, ipmi_sensor_add_handler, (ipmi_sensor_handler_t * handler))                             \
    /* The kind of that name, ipmi_sim's own "file" included, or NULL. */                          \
    X(ipmi_sensor_handler_t *, ipmi_sensor_find_handler, (const char *name))                       \
    /* Adds (or replaces) FRU device `device_id` of the MC, `length` bytes: with `io`, its          \
     * reads and writes go there and `data` is the callback's; ipmi_sim frees the `data` of a     \
     * device it replaces. Get FRU Inventory Area Info answers `length`. */                       \
    X(int, ipmi_mc_add_fru_data,                                                                    \
      (lmc_data_t * mc, unsigned char device_id, unsigned int length, fru_io_cb io, void *data))

#define IPMI_SIM_DECLARE(return_type, name, parameters) return_type name parameters;
IPMI_SIM_UNDECLARED_EXPORTS(IPMI_SIM_DECLARE)
#undef IPMI_SIM_DECLARE

/*
 * Tables that ipmi_sim exports, X(element type, name, elements): the
 * handler of each command of a network function, by command number
 * (lanserv/bmc.h). ipmi_emu_register_cmd_handler replaces an entry in
 * place, so the module reads ipmi_sim's own handler here before it puts
 * its own in, and calls it for what it leaves to ipmi_sim. check_exports.py
 * checks each name and its size (elements x a pointer) in ipmi_sim.
 */
#define IPMI_SIM_UNDECLARED_TABLES(X)                  \
    X(cmd_handler_f, app_netfn_handlers, 256)         \
    X(cmd_handler_f, chassis_netfn_handlers, 256)     \
    X(cmd_handler_f, sensor_event_netfn_handlers, 256) \
    X(cmd_handler_f, storage_netfn_handlers, 256)

/*
 * Tables of libIPMIlanserv, which ipmi_sim links, in the same form: the
 * handler of each RMCP+ payload type (lanserv/lanserv_ipmi.c), 0x10 the
 * Open Session Request. ipmi_register_payload refuses a type that has one.
 */
#define IPMI_LANSERV_UNDECLARED_TABLES(X) X(ipmi_payload_handler_cb, payload_handlers, 64)

#define IPMI_SIM_DECLARE_TABLE(type, name, elements) extern type name[elements];
IPMI_SIM_UNDECLARED_TABLES(IPMI_SIM_DECLARE_TABLE)
IPMI_LANSERV_UNDECLARED_TABLES(IPMI_SIM_DECLARE_TABLE)
#undef IPMI_SIM_DECLARE_TABLE

/*
 * The functions a module defines, as ipmi_sim 2.0.33 calls them
 * (lanserv/config.c): print_version for `ipmi_sim -v`, init after the LAN
 * configuration was read and before the emulator commands run (nonzero
 * stops ipmi_sim), post_init after them.
 */
int ipmi_sim_module_print_version(sys_data_t *sys, const char *options);
int ipmi_sim_module_init(sys_data_t *sys, const char *options);
void ipmi_sim_module_post_init(sys_data_t *sys);

#endif
