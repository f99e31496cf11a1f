/*
 * The driver interface: every function that libvesmora calls in the four
 * driver libraries of the host process, declared once.
 *
 * Each entry is
 *
 *     X(library, return_type, name, (parameters), (arguments), shape)
 *
 *   library      i2c, gpio, fan or peci: the driver library that provides it
 *   return_type  what it answers (I2C: negative is failure; GPIO, fan and
 *                PECI: exactly -1 is failure, any other value success)
 *   parameters   its parameter list, with names
 *   arguments    the same names, as an argument list for forwarding
 *   shape        `numbers` when every argument is a number; `buffers` when
 *                it takes a pointer to memory the caller owns (a path, bytes
 *                to send, a place for what it reads), which an
 *                implementation must handle by hand
 *
 * The driver headers (i2c_driver.h and its siblings) declare the functions
 * from this list, and so does everything that implements, forwards or counts
 * them mechanically (the no-op, quiet and replaying stand-ins, the trace
 * library's forwarders, the binary checks of the import list, the
 * host-style loading test). HACKING.md says which files need a hand when an
 * entry is added.
 *
 * Valid C99 and C++: no declaration here, only the lists, expanded by
 * whoever includes the file with an X of its own.
 */
#ifndef VESMORA_DRIVERS_DRIVER_LIST_H
#define VESMORA_DRIVERS_DRIVER_LIST_H

/* I2C driver library. `path` is a device path such as "/dev/i2c0" (valid
 * until the call returns), `addr` the 7-bit slave address; counts reach the
 * driver exactly as the host set them. */
#define VESMORA_I2C_DRIVER_FUNCTIONS(X)                                                       \
    /* Writes write_len bytes from write_buf, then reads read_len bytes into read_buf.        \
     * Not libvesmora's i2c_write_read: both names are fixed by the binary interface. */      \
    X(i2c, int32_t, i2c_writeread,                                                            \
      (const char *path, int32_t addr, const uint8_t *write_buf, uint8_t *read_buf,           \
       int32_t write_len, int32_t read_len),                                                  \
      (path, addr, write_buf, read_buf, write_len, read_len), buffers)                        \
    /* Writes write_len bytes from write_buf. */                                              \
    X(i2c, int32_t, i2c_master_write,                                                         \
      (const char *path, int32_t addr, const uint8_t *write_buf, int32_t write_len),          \
      (path, addr, write_buf, write_len), buffers)

/* GPIO driver library. Every function takes the pin number (0 to 255 from
 * the record); the getters answer the property in bits 0 to 7. */
#define VESMORA_GPIO_DRIVER_FUNCTIONS(X)                                     \
    X(gpio, int32_t, get_gpio_dir, (uint32_t pin), (pin), numbers)          \
    X(gpio, int32_t, get_gpio_pol, (uint32_t pin), (pin), numbers)          \
    X(gpio, int32_t, get_gpio_data, (uint32_t pin), (pin), numbers)         \
    X(gpio, int32_t, set_gpio_dir_output, (uint32_t pin), (pin), numbers)   \
    X(gpio, int32_t, set_gpio_dir_input, (uint32_t pin), (pin), numbers)    \
    X(gpio, int32_t, set_gpio_pol_high, (uint32_t pin), (pin), numbers)     \
    X(gpio, int32_t, set_gpio_pol_low, (uint32_t pin), (pin), numbers)      \
    X(gpio, int32_t, set_gpio_data_high, (uint32_t pin), (pin), numbers)    \
    X(gpio, int32_t, set_gpio_data_low, (uint32_t pin), (pin), numbers)

/* Fan driver library. Every function takes the fan number first.
 * set_fan_connect is not libvesmora's fan_set_connect: both names are fixed
 * by the binary interface. */
#define VESMORA_FAN_DRIVER_FUNCTIONS(X)                                                    \
    X(fan, int32_t, set_fan_connect, (int32_t fan, int32_t connect_a, int32_t connect_b),  \
      (fan, connect_a, connect_b), numbers)                                                \
    X(fan, int32_t, enable_fan_control, (int32_t fan), (fan), numbers)                     \
    X(fan, int32_t, enable_fan_status_read, (int32_t fan), (fan), numbers)                 \
    /* Writes the fan's current speed into *speed, valid until the call returns. */       \
    X(fan, int32_t, get_fan_speed, (int32_t fan, int32_t *speed), (fan, speed), buffers)   \
    X(fan, int32_t, set_fan_speed, (int32_t fan, int32_t speed), (fan, speed), numbers)

/* PECI driver library: one command block of 48 bytes (peci_driver.h gives
 * its layout), valid until the call returns. */
#define VESMORA_PECI_DRIVER_FUNCTIONS(X) \
    X(peci, int32_t, issue_peci_cmd, (uint8_t *peci_cmd_block), (peci_cmd_block), buffers)

/* The driver families, one per driver library, in the order of the lists
 * above: X(family). A family's functions are VESMORA_<FAMILY>_DRIVER_FUNCTIONS,
 * its header <family>_driver.h. The tool, the trace library, the Linux
 * driver libraries, the ipmi_sim module and the build take their family
 * lists from this one. */
#define VESMORA_DRIVER_FAMILIES(X) X(i2c) X(gpio) X(fan) X(peci)

/* All of them, library by library. */
#define VESMORA_DRIVER_FUNCTIONS(X)  \
    VESMORA_I2C_DRIVER_FUNCTIONS(X)  \
    VESMORA_GPIO_DRIVER_FUNCTIONS(X) \
    VESMORA_FAN_DRIVER_FUNCTIONS(X)  \
    VESMORA_PECI_DRIVER_FUNCTIONS(X)

/* Helpers for expanding an entry. VESMORA_DRIVER_ARGS strips the
 * parentheses of an argument list: VESMORA_DRIVER_ARGS (a, b) is a, b. */
#define VESMORA_DRIVER_ARGS(...) __VA_ARGS__

/* The declaration of one entry, as the driver headers make it. */
#define VESMORA_DRIVER_DECLARE(library, return_type, name, parameters, arguments, shape) \
    return_type name parameters;

#endif
