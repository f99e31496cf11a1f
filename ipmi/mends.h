/* Answers of ipmi_sim's own that the module mends. */
#ifndef VESMORA_IPMI_MENDS_H
#define VESMORA_IPMI_MENDS_H

#include <OpenIPMI/mcserv.h>

/* 0 or an errno. */
int mends_register(void);

/* After the emulator commands: the SEL's clock of `mc` set from the
 * system's. */
void mends_set_sel_clock(lmc_data_t *mc);

#endif
