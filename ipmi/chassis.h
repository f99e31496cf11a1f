/* Chassis power and reset on GPIO pins, and Get Chassis Status. */
#ifndef VESMORA_IPMI_CHASSIS_H
#define VESMORA_IPMI_CHASSIS_H

#include <stdbool.h>

#include <OpenIPMI/lanserv.h>

struct chassis_options {
    bool power;           /* power-pin given */
    unsigned power_pin;
    bool power_active_low;
    bool reset;           /* reset-pin given */
    unsigned reset_pin;
    bool reset_active_low;
    unsigned reset_ms;    /* how long reset is held asserted */
    unsigned mc;          /* the MC whose chassis it is (0x20), and whose FRU */
};

/* Wires chassis control of `mc` to the pins given, and puts the module's
 * Get Chassis Status in place; 0 or an errno. */
int chassis_init(sys_data_t *sys, lmc_data_t *mc, const struct chassis_options *options);

#endif
