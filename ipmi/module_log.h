/*
 * The module's log: one line through ipmi_sim (its console and syslog),
 * "vesmora: " first; to stderr until module.c hands over ipmi_sim's
 * sys_data_t.
 */
#ifndef VESMORA_IPMI_MODULE_LOG_H
#define VESMORA_IPMI_MODULE_LOG_H

#include <OpenIPMI/lanserv.h>

/* From now on, log through `sys` (NULL: to stderr). */
void module_log_through(sys_data_t *sys);

/* `type` is one of lanserv.h's (OS_ERROR, INFO, ...). */
void module_log(int type, const char *format, ...) __attribute__((format(printf, 2, 3)));

#endif
