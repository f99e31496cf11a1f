/* FRU device 0 of the BMC, served from the board's FRU EEPROM. */
#ifndef VESMORA_IPMI_FRU_H
#define VESMORA_IPMI_FRU_H

#include <stdbool.h>

#include <OpenIPMI/lanserv.h>

struct fru_options {
    bool bus_given, addr_given;
    unsigned bus;  /* fru-bus= */
    unsigned addr; /* fru-addr=, 7-bit */
    unsigned size; /* fru-size=, bytes: above 256 the EEPROM takes two address bytes */
};

/* Puts the module's Read and Write FRU Data in place (with fru-bus= and
 * fru-addr=; nothing without them); 0 or an errno. */
int fru_init(lmc_data_t *mc, const struct fru_options *options);

/* After the emulator commands: adds FRU device 0 to the MC, so that Get
 * FRU Inventory Area Info answers its size (a device 0 that bmc.emu adds
 * is replaced). 0 or an errno. */
int fru_add_device(void);

#endif
