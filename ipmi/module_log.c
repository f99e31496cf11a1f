/* The module's log, through ipmi_sim once the module is set up. */
#include <stdarg.h>
#include <stdio.h>

#include "module_log.h"

static sys_data_t *module_sys;

void module_log_through(sys_data_t *sys) { module_sys = sys; }

void module_log(int type, const char *format, ...) {
    char line[512];
    va_list arguments;
    va_start(arguments, format);
    vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (module_sys != NULL) module_sys->log(module_sys, type, NULL, "vesmora: %s", line);
    else fprintf(stderr, "vesmora: %s\n", line);
}
