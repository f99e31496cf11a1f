/*
 * The polled sensors that ipmi_sim's `sensor_add ... poll RATE KIND OPTIONS`
 * names: vesmora_i2c (a register), vesmora_fan (a fan's speed),
 * vesmora_gpio (a pin, as a discrete sensor) and vesmora_peci (a CPU's
 * temperature). ipmi_sim owns the sensor, its SDR, its thresholds and its
 * events; the module only answers each poll, with one libvesmora call.
 *
 * A poll that fails marks the sensor unavailable at once (scanning off in
 * Get Sensor Reading, which ipmitool shows as "disabled", "na" or "Not
 * Readable"), so that a reading is never one left over from before; the
 * next poll that succeeds makes it available again. ipmi_sim itself would
 * keep showing the last value.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <OpenIPMI/mcserv.h>

#include "ipmi_sim_exports.h"
#include "module_log.h"
#include "operations.h"
#include "option_words.h"
#include "sensors.h"

enum sensor_kind { SENSOR_I2C, SENSOR_FAN, SENSOR_GPIO, SENSOR_PECI };

enum {
    RECONNECT_AFTER = 5,       /* failed reads of a fan before it is connected again */
    CONNECT_RETRY_EVERY = 60,  /* then polls between tries to connect it */
};

/* Whether a fan's poll, after `failures` failed polls in a row, tries to
 * connect it: the first polls and the one after RECONNECT_AFTER failed
 * reads do, then every CONNECT_RETRY_EVERY-th. */
static int connect_due(unsigned failures) {
    return failures <= RECONNECT_AFTER || (failures - RECONNECT_AFTER) % CONNECT_RETRY_EVERY == 0;
}

static const char *const kind_names[] = {
    [SENSOR_I2C] = "vesmora_i2c", [SENSOR_FAN] = "vesmora_fan",
    [SENSOR_GPIO] = "vesmora_gpio", [SENSOR_PECI] = "vesmora_peci"};

/* From the value a threshold sensor reads to its reading byte, in the
 * order ipmi_sim's own file sensor applies its options: mask, sub, mult,
 * div (rounded to the nearest, halves away from zero); then clamped to the
 * byte's range, which the SDR's analog data format gives. */
struct scaling {
    long long mask; /* 0: none; applied to the bits before their sign */
    long long sub;
    long long mult;
    long long div;
    int twos_complement; /* format=2s_complement: -128 to 127, else 0 to 255 */
};

struct sensor {
    enum sensor_kind kind;
    lmc_data_t *mc;
    unsigned char lun;
    unsigned char number;
    char label[160]; /* names the sensor in messages: its number, kind and options */

    unsigned bus, addr, reg; /* i2c */
    int word, msb_first, is_signed;
    long fan, connect_a, connect_b; /* fan */
    int connected;
    unsigned failures; /* polls that failed in a row */
    unsigned pin, offset; /* gpio: asserts state bit `offset` */
    int active_low;
    unsigned client; /* peci */
    struct scaling scaling;

    int polled;     /* ipmi_sim has polled it at least once */
    int available;  /* what ipmi_sim was last told */
    int in_poll;
    unsigned value; /* the last value handed to ipmi_sim */
    struct sensor *next;
};

static struct sensor *sensors;

/* ---- reading ---------------------------------------------------------------- */

static long long sign_extend(long long bits, int width) {
    const long long sign = 1LL << (width - 1);
    return (bits ^ sign) - sign;
}

static long long divide_rounded(long long value, long long divisor) {
    return value >= 0 ? (value + divisor / 2) / divisor : -((-value + divisor / 2) / divisor);
}

static unsigned reading_byte(const struct scaling *s, long long bits, int width, int is_signed) {
    if (s->mask) bits &= s->mask;
    long long value = is_signed ? sign_extend(bits, width) : bits;
    value = divide_rounded((value - s->sub) * s->mult, s->div);
    const long long low = s->twos_complement ? -128 : 0, high = s->twos_complement ? 127 : 255;
    if (value < low) value = low;
    if (value > high) value = high;
    return (unsigned)(value & 0xff);
}

/* Reads the sensor's device: its value for ipmi_sim, or -1 with the failed
 * operation named and its status. */
static int read_device(struct sensor *s, unsigned *value, const char **operation, int32_t *status) {
    switch (s->kind) {
    case SENSOR_I2C: {
        uint8_t bytes[2] = {0, 0};
        if (s->word) {
            *operation = "i2c_write_read";
            if (op_i2c_read_word(s->bus, s->addr, s->reg, bytes, status) != 0) return -1;
            const unsigned first = bytes[0], second = bytes[1];
            *value = reading_byte(&s->scaling, s->msb_first ? first << 8 | second : second << 8 | first, 16,
                                  s->is_signed);
        } else {
            *operation = "i2c_read_reg";
            if (op_i2c_read_byte(s->bus, s->addr, s->reg, bytes, status) != 0) return -1;
            *value = reading_byte(&s->scaling, bytes[0], 8, s->is_signed);
        }
        return 0;
    }
    case SENSOR_FAN: {
        /* Reads fail until the fan is connected. A fan that does not
         * connect is tried on each of the first polls, then on every
         * CONNECT_RETRY_EVERY-th (each try sets its control, and a failed
         * one may print a line of the library's). After RECONNECT_AFTER
         * reads of a connected fan have failed in a row, it is connected
         * once more (a controller that was reset has lost its setup); not
         * sooner, since a tachometer that fails now and then must not have
         * its fan's control set again every period. */
        if (!s->connected) {
            *operation = "fan_set_connect";
            if (!connect_due(s->failures)) {
                ++s->failures;
                return -1; /* already unavailable: no call, nothing to say */
            }
            if (op_fan_connect((int32_t)s->fan, (int32_t)s->connect_a, (int32_t)s->connect_b, status) != 0) {
                ++s->failures;
                return -1;
            }
            s->connected = 1;
        }
        uint16_t speed = 0;
        *operation = "fan_speed_read";
        if (op_fan_read((int32_t)s->fan, &speed, status) != 0) {
            if (++s->failures == RECONNECT_AFTER) s->connected = 0;
            return -1;
        }
        s->failures = 0;
        *value = reading_byte(&s->scaling, speed, 16, 0);
        return 0;
    }
    case SENSOR_GPIO: {
        uint8_t level = 0;
        *operation = "gpio_read";
        if (op_gpio_read(s->pin, GPIO_LEVEL, &level, status) != 0) return -1;
        const int asserted = (level != 0) != s->active_low;
        *value = (unsigned)asserted << s->offset;
        return 0;
    }
    case SENSOR_PECI: {
        int16_t temperature = 0;
        *operation = "peci_read_temp";
        if (op_peci_temp(s->client, &temperature, status) != 0) return -1;
        *value = reading_byte(&s->scaling, (uint16_t)temperature, 16, 1);
        return 0;
    }
    }
    return -1;
}

static int poll_sensor(void *cb_data, unsigned int *value, const char **errstr) {
    struct sensor *s = cb_data;
    (void)errstr;
    /* ipmi_sim polls again from inside ipmi_mc_sensor_set_enabled below:
     * that poll hands over what this one found. */
    if (s->in_poll) {
        *value = s->value;
        return 0;
    }
    s->in_poll = 1;
    const int first = !s->polled;
    s->polled = 1;
    const char *operation = "";
    int32_t status = 0;
    unsigned fresh = 0;
    if (read_device(s, &fresh, &operation, &status) == 0) {
        s->value = fresh;
        if (!s->available) {
            s->available = 1;
            module_log(INFO, "%s: available again", s->label);
            ipmi_mc_sensor_set_enabled(s->mc, s->lun, s->number, 1);
        }
    } else if (s->available || first) {
        s->available = 0;
        module_log(OS_ERROR, "%s: unavailable: %s failed (status %d)", s->label, operation, (int)status);
        ipmi_mc_sensor_set_enabled(s->mc, s->lun, s->number, 0);
    }
    s->in_poll = 0;
    *value = s->value;
    return 0;
}

/* ---- options ---------------------------------------------------------------- */

static char init_error[160];

static int fail(const char **errstr, const char *format, const char *word) {
    snprintf(init_error, sizeof init_error, format, word);
    *errstr = init_error;
    return EINVAL;
}

/* A number option of this kind; 1 when `word` is that option, -1 when its
 * value is bad. */
static int number_option(const char *word, const char *key, long low, long high, long *value) {
    const char *text = option_value(word, key);
    if (text == NULL) return 0;
    return parse_number(text, low, high, value) == 0 ? 1 : -1;
}

static int scaling_option(struct scaling *s, const char *word) {
    long value = 0;
    int found;
    if ((found = number_option(word, "mask", 0, 0xffff, &value)) != 0) s->mask = value;
    else if ((found = number_option(word, "sub", -0x7fffffffL, 0x7fffffffL, &value)) != 0) s->sub = value;
    else if ((found = number_option(word, "mult", 1, 0xffff, &value)) != 0) s->mult = value;
    else if ((found = number_option(word, "div", 1, 0xffff, &value)) != 0) s->div = value;
    else if (strcmp(word, "format=unsigned") == 0) s->twos_complement = 0, found = 1;
    else if (strcmp(word, "format=2s_complement") == 0) s->twos_complement = 1, found = 1;
    return found;
}

/* One option word of the sensor's kind: 1 taken, 0 not an option of this
 * kind, -1 a bad value. Sets the bit of `given` for a required option. */
static int kind_option(struct sensor *s, const char *word, unsigned *given) {
    long value = 0;
    int found = 0;
    switch (s->kind) {
    case SENSOR_I2C:
        if ((found = number_option(word, "bus", 0, 255, &value)) > 0) s->bus = (unsigned)value, *given |= 1;
        else if (found == 0 && (found = number_option(word, "addr", 0, 0x7f, &value)) > 0)
            s->addr = (unsigned)value, *given |= 2;
        else if (found == 0 && (found = number_option(word, "reg", 0, 255, &value)) > 0)
            s->reg = (unsigned)value, *given |= 4;
        else if (found == 0 && strcmp(word, "byte") == 0) s->word = 0, found = 1;
        else if (found == 0 && strcmp(word, "word") == 0) s->word = 1, found = 1;
        else if (found == 0 && strcmp(word, "msb-first") == 0) s->msb_first = 1, found = 1;
        else if (found == 0 && strcmp(word, "lsb-first") == 0) s->msb_first = 0, found = 1;
        else if (found == 0 && strcmp(word, "signed") == 0) s->is_signed = 1, found = 1;
        else if (found == 0 && strcmp(word, "unsigned") == 0) s->is_signed = 0, found = 1;
        return found != 0 ? found : scaling_option(&s->scaling, word);
    case SENSOR_FAN: {
        const char *connect = option_value(word, "connect");
        if ((found = number_option(word, "fan", 0, 255, &value)) > 0) s->fan = value, *given |= 1;
        else if (found == 0 && connect != NULL) {
            /* connect=A,B: the two connection arguments of fan_set_connect */
            char first[16];
            const char *comma = strchr(connect, ',');
            const size_t length = comma ? (size_t)(comma - connect) : 0;
            if (comma == NULL || length >= sizeof first) return -1;
            memcpy(first, connect, length);
            first[length] = '\0';
            if (parse_number(first, 0, 0x7fffffffL, &s->connect_a) != 0 ||
                parse_number(comma + 1, 0, 0x7fffffffL, &s->connect_b) != 0)
                return -1;
            *given |= 2;
            found = 1;
        }
        return found != 0 ? found : scaling_option(&s->scaling, word);
    }
    case SENSOR_GPIO:
        if ((found = number_option(word, "pin", 0, 255, &value)) > 0) s->pin = (unsigned)value, *given |= 1;
        else if (found == 0 && (found = number_option(word, "offset", 0, 14, &value)) > 0) s->offset = (unsigned)value;
        else if (found == 0 && strcmp(word, "active=high") == 0) s->active_low = 0, found = 1;
        else if (found == 0 && strcmp(word, "active=low") == 0) s->active_low = 1, found = 1;
        return found;
    case SENSOR_PECI:
        if ((found = number_option(word, "client", 0, 255, &value)) > 0) s->client = (unsigned)value, *given |= 1;
        return found != 0 ? found : scaling_option(&s->scaling, word);
    }
    return 0;
}

/* The options each kind requires, as bits of `given`. */
static const unsigned required[] = {[SENSOR_I2C] = 7, [SENSOR_FAN] = 3, [SENSOR_GPIO] = 1, [SENSOR_PECI] = 1};
static const char *const required_text[] = {
    [SENSOR_I2C] = "bus=, addr= and reg=", [SENSOR_FAN] = "fan= and connect=A,B",
    [SENSOR_GPIO] = "pin=", [SENSOR_PECI] = "client="};

static int init_sensor(enum sensor_kind kind, lmc_data_t *mc, unsigned char lun, unsigned char number,
                       char **toks, void **rcb_data, const char **errstr) {
    struct sensor *s = calloc(1, sizeof *s);
    if (s == NULL) return fail(errstr, "%s: out of memory", kind_names[kind]);
    s->kind = kind;
    s->mc = mc;
    s->lun = lun;
    s->number = number;
    s->scaling.mult = 1;
    s->scaling.div = 1;
    s->available = 1; /* as ipmi_sim adds it */
    int used = snprintf(s->label, sizeof s->label, "sensor %u (%s", number, kind_names[kind]);
    unsigned given = 0;
    for (const char *word; (word = mystrtok(NULL, " \t\n", toks)) != NULL;) {
        const int taken = kind_option(s, word, &given);
        if (taken <= 0) {
            free(s);
            return fail(errstr, taken < 0 ? "bad value in %s" : "unknown option %s", word);
        }
        if (used > 0 && (size_t)used < sizeof s->label)
            used += snprintf(s->label + used, sizeof s->label - (size_t)used, " %s", word);
    }
    if (used > 0 && (size_t)used < sizeof s->label) snprintf(s->label + used, sizeof s->label - (size_t)used, ")");
    if ((given & required[kind]) != required[kind]) {
        free(s);
        snprintf(init_error, sizeof init_error, "%s needs %s", kind_names[kind], required_text[kind]);
        *errstr = init_error;
        return EINVAL;
    }
    s->next = sensors;
    sensors = s;
    *rcb_data = s;
    return 0;
}

/* ipmi_sim's first poll would come one poll period after start; this one
 * comes at once, so that the sensor never reads the zero it starts with. */
static int first_poll(void *cb_data, const char **errstr) {
    struct sensor *s = cb_data;
    (void)errstr;
    ipmi_mc_sensor_set_enabled(s->mc, s->lun, s->number, 1);
    return 0;
}

#define SENSOR_INIT(kind, function)                                                                        \
    static int function(lmc_data_t *mc, unsigned char lun, unsigned char number, char **toks, void *cb_data, \
                        void **rcb_data, const char **errstr) {                                            \
        (void)cb_data;                                                                                      \
        return init_sensor(kind, mc, lun, number, toks, rcb_data, errstr);                                  \
    }
SENSOR_INIT(SENSOR_I2C, init_i2c)
SENSOR_INIT(SENSOR_FAN, init_fan)
SENSOR_INIT(SENSOR_GPIO, init_gpio)
SENSOR_INIT(SENSOR_PECI, init_peci)

static ipmi_sensor_handler_t handlers[] = {
    {.name = "vesmora_i2c", .poll = poll_sensor, .init = init_i2c, .postinit = first_poll},
    {.name = "vesmora_fan", .poll = poll_sensor, .init = init_fan, .postinit = first_poll},
    {.name = "vesmora_gpio", .poll = poll_sensor, .init = init_gpio, .postinit = first_poll},
    {.name = "vesmora_peci", .poll = poll_sensor, .init = init_peci, .postinit = first_poll},
};

int sensors_register(void) {
    for (size_t k = 0; k < sizeof handlers / sizeof handlers[0]; ++k) {
        const int error = ipmi_sensor_add_handler(&handlers[k]);
        if (error != 0) return error;
    }
    return 0;
}

void sensors_check_polled(void) {
    for (struct sensor *s = sensors; s != NULL; s = s->next) {
        if (s->polled) continue;
        ipmi_mc_sensor_set_enabled(s->mc, s->lun, s->number, 1);
        if (!s->polled)
            module_log(SETUP_ERROR,
                       "%s is never polled: its scanning is off (add its SDR, with init_scanning, before "
                       "sensor_add, or enable scanning with sensor_set_event_support)",
                       s->label);
    }
}
