/* The module's OEM commands (network function 0x36). */
#ifndef VESMORA_IPMI_OEM_H
#define VESMORA_IPMI_OEM_H

#include <stdbool.h>

/* Registers them; `allow_inband_writes` false refuses the writes on the
 * system interface (in-band KCS has no session to judge). 0 or an errno. */
int oem_register(bool allow_inband_writes);

#endif
