/*
 * The module's OEM commands (network function 0x36), once. Each entry is
 *
 *     X(code, name, request, answer, access, lane, check)
 *
 *   code     the command number
 *   name     its name: docs/ipmi.md's table writes it with spaces for the
 *            underscores; oem.c's run_<name> makes its libvesmora call
 *   request  the length of its request data, exactly
 *   answer   the data bytes of its answer after completion code 0
 *   access   reads or writes: whether it changes the hardware (the writes
 *            are refused on the system interface with inband-oem-writes=off)
 *   lane     the worker its call runs on: I2C (the lane of the bus in the
 *            request's first byte), GPIO, FAN or PECI
 *   check    oem.c's check_<check> of its request data, before any call
 *
 * oem.c makes its table, its handlers' registration and its calls from the
 * list; the build writes it out (oem_commands.txt) for the ipmi.Tables test,
 * which holds docs/ipmi.md's table to it.
 */
#ifndef VESMORA_IPMI_OEM_COMMANDS_H
#define VESMORA_IPMI_OEM_COMMANDS_H

#define VESMORA_OEM_NETFN 0x36

#define VESMORA_OEM_COMMANDS(X)                                        \
    X(0x01, fan_connect, 3, 0, writes, FAN, any_data)                  \
    X(0x02, fan_set, 5, 0, writes, FAN, fan_speed)                     \
    X(0x03, fan_read, 1, 2, reads, FAN, any_data)                      \
    X(0x10, gpio_read, 2, 1, reads, GPIO, gpio_property)               \
    X(0x11, gpio_write, 3, 0, writes, GPIO, gpio_level)                \
    X(0x20, i2c_register_read, 3, 1, reads, I2C, i2c_address)          \
    X(0x21, i2c_register_write, 4, 0, writes, I2C, i2c_address)        \
    X(0x30, peci_temperature, 1, 2, reads, PECI, any_data)

#endif
