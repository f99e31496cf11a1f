/* The four kinds of polled sensor, registered with ipmi_sim. */
#ifndef VESMORA_IPMI_SENSORS_H
#define VESMORA_IPMI_SENSORS_H

/* The kinds, and the module's Get Sensor Reading; 0 or an errno. */
int sensors_register(void);

/* After the emulator commands: a warning for each sensor that ipmi_sim
 * never polls. */
void sensors_check_polled(void);

/* What Get Chassis Status reports of the module's sensors: a physical
 * security sensor asserting general chassis intrusion, a fan sensor that
 * cannot be read or is below its lower critical threshold. */
void sensors_chassis_faults(int *intrusion, int *fan_fault);

#endif
