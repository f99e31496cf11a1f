/*
 * Each kind of polled sensor: its options and its read, one libvesmora
 * call (a fan's first reads also connect it). The reads run on a worker
 * thread (sensors.c) and touch only their sensor's device.
 */
#include <string.h>

#include "operations.h"
#include "option_words.h"
#include "sensor_kinds.h"
#include "workers.h"

enum {
    RECONNECT_AFTER = 5,      /* failed reads of a fan before it is connected again */
    CONNECT_RETRY_EVERY = 60, /* then polls between tries to connect it */
};

/* ---- readings and options that kinds share ------------------------------------ */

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

/* A number option of this kind: 1 when `word` is that option, 0 when it is
 * another, or the parse_number code of a bad value. */
static int number_option(const char *word, const char *key, long low, long high, long *value) {
    const char *text = option_value(word, key);
    if (text == NULL) return 0;
    const int error = parse_number(text, low, high, value);
    return error == 0 ? 1 : error;
}

/* The scaling options of the threshold kinds. */
static int scaling_option(struct scaling *s, const char *word) {
    long value = 0;
    int found;
    if ((found = number_option(word, "mask", 0, 0xffff, &value)) > 0) s->mask = value;
    else if (found == 0 && (found = number_option(word, "sub", -0x7fffffffL, 0x7fffffffL, &value)) > 0) s->sub = value;
    else if (found == 0 && (found = number_option(word, "mult", 1, 0xffff, &value)) > 0) s->mult = value;
    else if (found == 0 && (found = number_option(word, "div", 1, 0xffff, &value)) > 0) s->div = value;
    else if (found == 0 && strcmp(word, "format=unsigned") == 0) s->twos_complement = 0, found = 1;
    else if (found == 0 && strcmp(word, "format=2s_complement") == 0) s->twos_complement = 1, found = 1;
    return found;
}

/* ---- vesmora_i2c: a register, a byte or a word ------------------------------------ */

static int i2c_option(struct sensor_device *d, const char *word, unsigned *given) {
    long value = 0;
    int found;
    if ((found = number_option(word, "bus", 0, 255, &value)) > 0) d->bus = (unsigned)value, *given |= 1;
    else if (found == 0 && (found = number_option(word, "addr", 0, 0x7f, &value)) > 0)
        d->addr = (unsigned)value, *given |= 2;
    else if (found == 0 && (found = number_option(word, "reg", 0, 255, &value)) > 0)
        d->reg = (unsigned)value, *given |= 4;
    else if (found == 0 && strcmp(word, "byte") == 0) d->word = 0, found = 1;
    else if (found == 0 && strcmp(word, "word") == 0) d->word = 1, found = 1;
    else if (found == 0 && strcmp(word, "msb-first") == 0) d->msb_first = 1, found = 1;
    else if (found == 0 && strcmp(word, "lsb-first") == 0) d->msb_first = 0, found = 1;
    else if (found == 0 && strcmp(word, "signed") == 0) d->is_signed = 1, found = 1;
    else if (found == 0 && strcmp(word, "unsigned") == 0) d->is_signed = 0, found = 1;
    return found != 0 ? found : scaling_option(&d->scaling, word);
}

static int read_i2c(struct sensor_device *d, unsigned *value, const char **operation, int32_t *status) {
    uint8_t bytes[2] = {0, 0};
    if (!d->word) {
        *operation = "i2c_read_reg";
        if (op_i2c_read_byte(d->bus, d->addr, d->reg, bytes, status) != 0) return -1;
        *value = reading_byte(&d->scaling, bytes[0], 8, d->is_signed);
        return 0;
    }
    *operation = "i2c_write_read";
    if (op_i2c_read_word(d->bus, d->addr, d->reg, bytes, status) != 0) return -1;
    const unsigned first = bytes[0], second = bytes[1];
    *value = reading_byte(&d->scaling, d->msb_first ? first << 8 | second : second << 8 | first, 16, d->is_signed);
    return 0;
}

/* ---- vesmora_fan: a fan's speed ----------------------------------------------------- */

/* connect=A,B: the two connection arguments of fan_set_connect. */
static int connect_option(struct sensor_device *d, const char *connect) {
    char first[16];
    const char *comma = strchr(connect, ',');
    const size_t length = comma ? (size_t)(comma - connect) : 0;
    if (comma == NULL || length >= sizeof first) return NUMBER_BAD;
    memcpy(first, connect, length);
    first[length] = '\0';
    int error = parse_number(first, 0, 0x7fffffffL, &d->connect_a);
    if (error == 0) error = parse_number(comma + 1, 0, 0x7fffffffL, &d->connect_b);
    return error != 0 ? error : 1;
}

static int fan_option(struct sensor_device *d, const char *word, unsigned *given) {
    const char *connect = option_value(word, "connect");
    long value = 0;
    int found;
    if ((found = number_option(word, "fan", 0, 255, &value)) > 0) {
        d->fan = value;
        *given |= 1;
    } else if (found == 0 && connect != NULL) {
        found = connect_option(d, connect);
        if (found > 0) *given |= 2;
    }
    return found != 0 ? found : scaling_option(&d->scaling, word);
}

/* Whether a fan's poll, after `failures` failed polls in a row, tries to
 * connect it: the first polls and the one after RECONNECT_AFTER failed
 * reads do, then every CONNECT_RETRY_EVERY-th. */
static int connect_due(unsigned failures) {
    return failures <= RECONNECT_AFTER || (failures - RECONNECT_AFTER) % CONNECT_RETRY_EVERY == 0;
}

/* Reads fail until the fan is connected. A fan that does not connect is
 * tried on each of the first polls, then on every CONNECT_RETRY_EVERY-th
 * (each try sets its control, and a failed one may print a line of the
 * library's). After RECONNECT_AFTER reads of a connected fan have failed
 * in a row, it is connected once more (a controller that was reset has
 * lost its setup); not sooner, since a tachometer that fails now and then
 * must not have its fan's control set again every period. */
static int read_fan(struct sensor_device *d, unsigned *value, const char **operation, int32_t *status) {
    if (!d->connected) {
        *operation = "fan_set_connect";
        if (!connect_due(d->failures)) {
            ++d->failures;
            return -1; /* already unavailable: no call, nothing to say */
        }
        if (op_fan_connect((int32_t)d->fan, (int32_t)d->connect_a, (int32_t)d->connect_b, status) != 0) {
            ++d->failures;
            return -1;
        }
        d->connected = 1;
    }
    uint16_t speed = 0;
    *operation = "fan_speed_read";
    if (op_fan_read((int32_t)d->fan, &speed, status) != 0) {
        if (++d->failures == RECONNECT_AFTER) d->connected = 0;
        return -1;
    }
    d->failures = 0;
    *value = reading_byte(&d->scaling, speed, 16, 0);
    return 0;
}

/* ---- vesmora_gpio: a pin, as a discrete sensor's state bit ------------------------ */

static int gpio_option(struct sensor_device *d, const char *word, unsigned *given) {
    long value = 0;
    int found;
    if ((found = number_option(word, "pin", 0, 255, &value)) > 0) d->pin = (unsigned)value, *given |= 1;
    else if (found == 0 && (found = number_option(word, "offset", 0, 14, &value)) > 0) d->offset = (unsigned)value;
    else if (found == 0 && strcmp(word, "active=high") == 0) d->active_low = 0, found = 1;
    else if (found == 0 && strcmp(word, "active=low") == 0) d->active_low = 1, found = 1;
    return found;
}

static int read_gpio(struct sensor_device *d, unsigned *value, const char **operation, int32_t *status) {
    uint8_t level = 0;
    *operation = "gpio_read";
    if (op_gpio_read(d->pin, GPIO_LEVEL, &level, status) != 0) return -1;
    const int asserted = (level != 0) != d->active_low;
    *value = (unsigned)asserted << d->offset;
    return 0;
}

/* ---- vesmora_peci: a CPU's die temperature ------------------------------------------ */

static int peci_option(struct sensor_device *d, const char *word, unsigned *given) {
    long value = 0;
    const int found = number_option(word, "client", 0, 255, &value);
    if (found > 0) d->client = (unsigned)value, *given |= 1;
    return found != 0 ? found : scaling_option(&d->scaling, word);
}

static int read_peci(struct sensor_device *d, unsigned *value, const char **operation, int32_t *status) {
    int16_t temperature = 0;
    *operation = "peci_read_temp";
    if (op_peci_temp(d->client, &temperature, status) != 0) return -1;
    *value = reading_byte(&d->scaling, (uint16_t)temperature, 16, 1);
    return 0;
}

/* ---- the kinds -------------------------------------------------------------------- */

const struct sensor_kind sensor_kinds[] = {
    {"vesmora_i2c", WORK_LANE_I2C, 1, 7, "bus=, addr= and reg=", i2c_option, read_i2c},
    {"vesmora_fan", WORK_LANE_FAN, 1, 3, "fan= and connect=A,B", fan_option, read_fan},
    {"vesmora_gpio", WORK_LANE_GPIO, 0, 1, "pin=", gpio_option, read_gpio},
    {"vesmora_peci", WORK_LANE_PECI, 1, 1, "client=", peci_option, read_peci},
};
const size_t sensor_kind_count = sizeof sensor_kinds / sizeof sensor_kinds[0];
