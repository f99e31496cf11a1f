/*
 * libvesmora's own exports: every name that libvesmora.so.1 gives the host,
 * once, in the order of include/vesmora.h.
 *
 * Each entry is
 *
 *     X(kind, name)
 *
 *   kind  operation  a function of the request record:
 *                    int32_t name(hw_request *req)
 *         function   a function of another signature (get_i2c_bus_name)
 *         object     a data object (EnDisI2CBusFlag)
 *   name  the name, as include/vesmora.h declares it
 *
 * The build reads the list through the C preprocessor
 * (cmake/VesmoraExports.cmake) and writes the linker's export map from it;
 * the binary checks, the host-style loading test, the fuzzer and the
 * ipmi_sim module's table of the library's exports are made from it; the
 * tables of tests and benchmarks that hold every operation are checked
 * against it. A check fails when an entry is not declared in the
 * public header with the signature its kind says, or when a source marks a
 * definition for export that the list lacks. HACKING.md says what else a
 * new export needs (the header's declaration, the Debian symbols file, the
 * ABI baseline).
 *
 * The public header does not include this file: a host needs only the
 * declarations. Valid C99 and C++: only the list, expanded by whoever
 * includes it with an X of its own. VESMORA_EXPORT_KIND helps an X that
 * treats the kinds apart.
 */
#ifndef VESMORA_DRIVERS_EXPORT_LIST_H
#define VESMORA_DRIVERS_EXPORT_LIST_H

#define VESMORA_EXPORTS(X)               \
    /* I2C */                            \
    X(object, EnDisI2CBusFlag)           \
    X(function, get_i2c_bus_name)        \
    X(operation, i2c_read_reg)           \
    X(operation, i2c_write_reg)          \
    X(operation, i2c_write_read)         \
    /* GPIO */                           \
    X(operation, gpio_read)              \
    X(operation, gpio_write)             \
    /* Fan */                            \
    X(operation, fan_set_connect)        \
    X(operation, fan_speed_read)         \
    X(operation, fan_speed_set)          \
    /* PECI */                           \
    X(operation, peci_read_temp)         \
    /* Memory map and ADC */             \
    X(operation, mmap_read)              \
    X(operation, mmap_write)             \
    X(operation, adc_read)

/* VESMORA_EXPORT_KIND(PREFIX, kind, name) is PREFIX_kind(name): an X that
 * defines PREFIX_operation, PREFIX_function and PREFIX_object (any of them
 * empty) expands each kind its own way. */
#define VESMORA_EXPORT_KIND(prefix, kind, name) prefix##_##kind(name)

#endif
