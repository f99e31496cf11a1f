/* Chassis power and reset on GPIO pins, and the module's OEM commands. */
#ifndef VESMORA_IPMI_CONTROLS_H
#define VESMORA_IPMI_CONTROLS_H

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
    unsigned mc;          /* the MC whose chassis it is (0x20) */
};

/* Wires chassis control of the MC to the pins given (none: nothing). */
int chassis_init(sys_data_t *sys, const struct chassis_options *options);
int oem_register(void);

#endif
