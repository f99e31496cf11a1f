/* The four kinds of polled sensor, registered with ipmi_sim. */
#ifndef VESMORA_IPMI_SENSORS_H
#define VESMORA_IPMI_SENSORS_H

int sensors_register(void);

/* After the emulator commands: a warning for each sensor that ipmi_sim
 * never polls. */
void sensors_check_polled(void);

#endif
