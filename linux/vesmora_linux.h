/*
 * What the open Linux driver libraries offer a host beyond the driver
 * functions (drivers/driver_list.h): why a call failed, forcing I2C past a
 * kernel driver, what a GPIO pin or a fan is bound to, and which pin reaches
 * a GPIO chip's line. Each function is
 * exported by the one library named in it, so all four libraries may be
 * loaded into one process with RTLD_GLOBAL; find them with dlsym() on the
 * library's handle, or link the library.
 *
 * The structures belong to this build of the libraries: a host uses the
 * header that came with them. Valid C99 and C++.
 */
#ifndef VESMORA_LINUX_H
#define VESMORA_LINUX_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* ---- why the last call failed ------------------------------------------------
 *
 * Each library keeps, for each thread, the reason for the thread's last
 * failed call of its functions: the full path with VESMORA_LINUX_ROOT, the
 * kernel's device names (/dev/i2c-5, gpiochip0 line 4), the configured
 * device, and strerror of the errno, e.g.
 *
 *   fan 0 (max31785): /sys/class/hwmon/hwmon2/pwm3: Permission denied
 *
 * It is kept until the thread's next failure, like errno, so ask right
 * after a call failed. VESMORA_LINUX_DEBUG=1 prints each reason on standard
 * error as it happens; these functions need no switch.
 *
 * vesmora_linux_<family>_last_failure(text, size, error) copies the reason,
 * NUL-terminated and cut to `size`, into `text` (when size > 0), stores its
 * errno in *error (when error is not NULL) and answers what kind it was: */
#define VESMORA_LINUX_NO_FAILURE 0    /* no call of this thread has failed */
#define VESMORA_LINUX_FAILED 1        /* that call: a device, a file, an argument */
#define VESMORA_LINUX_UNCONFIGURED 2  /* the configuration file or the environment is
                                       * unusable: every call of the family fails */

int vesmora_linux_i2c_last_failure(char *text, size_t size, int *error);
int vesmora_linux_gpio_last_failure(char *text, size_t size, int *error);
int vesmora_linux_fan_last_failure(char *text, size_t size, int *error);
int vesmora_linux_peci_last_failure(char *text, size_t size, int *error);

/* ---- I2C: forcing past kernel drivers -----------------------------------------
 *
 * Before every transfer the I2C library asks i2c-dev whether a kernel
 * driver holds the address (I2C_SLAVE answers EBUSY) and then answers
 * -EBUSY without a transfer, as i2c-tools do without -f. Nonzero `on`
 * forces every later transfer of the process past that check, as
 * `i2c force` in the configuration does (I2C_SLAVE_FORCE on SMBus-only
 * adapters); 0 ends it. Going behind a bound driver leaves that driver's
 * view of the chip wrong: for a one-off command (the vesmora tool's -f),
 * not for firmware. Answers the previous setting. */
int vesmora_linux_i2c_force(int on);

/* ---- GPIO: a pin's line, read without requesting it -----------------------------
 *
 * The line that pin maps to (the same mapping as the driver functions) and
 * what the kernel says of it, from GPIO_V2_GET_LINEINFO_IOCTL only: no line
 * is requested, so a line the kernel marks used is never disturbed. */
#define VESMORA_LINUX_GPIO_USED 0x1        /* someone holds the line (the kernel's "used") */
#define VESMORA_LINUX_GPIO_OUTPUT 0x2      /* its direction is output */
#define VESMORA_LINUX_GPIO_ACTIVE_LOW 0x4  /* requested active-low (only while held) */
#define VESMORA_LINUX_GPIO_HELD 0x8        /* held by this process (a setter requested it) */

struct vesmora_linux_gpio_line {
    char chip[32];      /* "gpiochip0" */
    char label[32];     /* the chip's label, "1e780000.gpio" */
    uint32_t offset;    /* the line on that chip */
    uint32_t flags;     /* VESMORA_LINUX_GPIO_* */
    char name[32];      /* the line's name, "" when unnamed */
    char consumer[32];  /* who holds it, "" when nobody or the kernel gave no name */
};

/* 0 and *line, or -1 (errno ENOENT: no line for this pin; the reason as above). */
int vesmora_linux_gpio_line_info(uint32_t pin, struct vesmora_linux_gpio_line *line);

/* ---- GPIO: the pin of a chip's line ---------------------------------------------
 *
 * The other way: the pin that reaches line `offset` of `chip` (gpiochipN,
 * /dev/gpiochipN or the chip's label, as libgpiod takes them), by the
 * numbering and the configuration: the pin the configuration maps to that
 * line, else the line's place in the numbering unless the configuration
 * maps that pin elsewhere. The vesmora tool asks it when a pin is given as
 * chip and offset. -1 with errno ENODEV (no such chip), ENXIO (no such
 * line), ENOENT (no pin reaches it) or EINVAL (a broken configuration). */
int32_t vesmora_linux_gpio_pin(const char *chip, uint32_t offset);

/* ---- fans: the configuration, the binding and the readings --------------------
 *
 * What the fan library knows of one configured fan and what its hwmon
 * files read now. Asking changes nothing: no file is written and the fan
 * is not connected. */
#define VESMORA_LINUX_FAN_RPM 0x1          /* rpm mode (fan{b}_target); else pwm mode (pwm{a}) */
#define VESMORA_LINUX_FAN_CONNECTED 0x2    /* set_fan_connect bound the channels in this process */
#define VESMORA_LINUX_FAN_FOUND 0x4        /* the hwmon device was found; `directory` names it */

/* Bits of `readings`: which of the values below were read. */
#define VESMORA_LINUX_FAN_HAS_PWM 0x1
#define VESMORA_LINUX_FAN_HAS_PWM_ENABLE 0x2
#define VESMORA_LINUX_FAN_HAS_INPUT 0x4
#define VESMORA_LINUX_FAN_HAS_TARGET 0x8
#define VESMORA_LINUX_FAN_HAS_FAULT 0x10

struct vesmora_linux_fan {
    uint32_t flags;        /* VESMORA_LINUX_FAN_* */
    int32_t closed_loop;   /* pwm{a}_enable value in rpm mode */
    int32_t pwm_channel;   /* a of pwm{a}: bound by set_fan_connect or `channels`; 0 none */
    int32_t tach_channel;  /* b of fan{b}_input; 0 none */
    int32_t lookup_error;  /* errno of the device lookup when not found */
    uint32_t readings;     /* VESMORA_LINUX_FAN_HAS_* */
    char hwmon_name[64];   /* the configured `name` */
    char device[256];      /* the configured `device` path, "" when none */
    char directory[256];   /* the hwmon directory found, with the root; "" when not found */
    int64_t pwm, pwm_enable, input, target, fault;  /* pwm{a}, pwm{a}_enable, fan{b}_input,
                                                     * fan{b}_target, fan{b}_fault */
};

/* 0 and *info for a configured fan, or -1 (errno ENOENT: not configured). */
int vesmora_linux_fan_info(int32_t fan, struct vesmora_linux_fan *info);

#ifdef __cplusplus
}
#endif

#endif
