/*
 * The polled sensors that ipmi_sim's `sensor_add ... poll RATE KIND OPTIONS`
 * names: vesmora_i2c (a register), vesmora_fan (a fan's speed),
 * vesmora_gpio (a pin, as a discrete sensor) and vesmora_peci (a CPU's
 * temperature), each kind's options and read in sensor_kinds.c. ipmi_sim
 * owns the sensor, its SDR, its thresholds and its events; the module reads
 * the device, with one libvesmora call a poll.
 *
 * The call runs on a worker thread (workers.h: the sensor's I2C bus, or
 * its family), never on ipmi_sim's loop: ipmi_sim's poll only starts it,
 * and the reading is handed to ipmi_sim (ipmi_mc_sensor_set_value, or the
 * state bits) on the loop when the call ends, where ipmi_sim judges its
 * thresholds and logs its events. A poll that comes while the last read
 * still runs is skipped, not queued. What the poll itself hands back to
 * ipmi_sim is the reading it already holds, which changes nothing (or,
 * without a reading of the device, one that changes none of its states:
 * "holding" below).
 *
 * A read that fails makes the sensor unavailable: ipmi_sim 2.0.33 has no way
 * to set the reading-unavailable bit, so the module answers Get Sensor
 * Reading for its own sensors (ipmi_sim's answer, with the bit set, the
 * reading 0 and no state asserted), which ipmitool shows as "na" and
 * FreeIPMI as "N/A". ipmi_sim keeps the sensor enabled and its last
 * reading meanwhile, so that the reading that comes when the device is
 * back is judged against it, and the events that changed are logged.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <OpenIPMI/ipmi_msgbits.h>
#include <OpenIPMI/mcserv.h>

#include "handlers.h"
#include "ipmi_sim_exports.h"
#include "module_log.h"
#include "option_words.h"
#include "sensor_kinds.h"
#include "sensors.h"
#include "workers.h"

enum {
    EVENT_READING_THRESHOLD = 0x01,
    SENSOR_TYPE_FAN = 0x04,
    SENSOR_TYPE_PHYSICAL_SECURITY = 0x05,
    READING_UNAVAILABLE = 0x20,
    SCANNING_ENABLED = 0x40,
};

struct sensor;

/* One read of the device, on a worker. */
struct sensor_read {
    struct work work; /* first */
    struct sensor *sensor;
    int ok;
    unsigned value;
    const char *operation;
    int32_t status;
};

struct sensor {
    /* Set at init, then only read. */
    const struct sensor_kind *kind;
    lmc_data_t *mc;
    unsigned char lun;
    unsigned char number;
    char label[160]; /* names the sensor in messages: its number, kind and options */

    /* The worker's while a read runs, else only read: what the kind reads. */
    struct sensor_device device;

    /* The loop's. */
    struct sensor_read read;
    int reading;        /* `read` is on a worker */
    int scanning;       /* ipmi_sim scans it (its SDR turned scanning on) */
    int threshold;      /* a threshold sensor (else its reading is state bits) */
    unsigned char type; /* the sensor type ipmi_sim holds */
    int has_value;      /* ipmi_sim holds a reading of the device */
    int available;      /* the last read succeeded, or none has ended yet */
    unsigned skipped;   /* polls skipped behind the read that runs */
    unsigned value;     /* the reading ipmi_sim holds */
    struct sensor *next;
};

static struct sensor *sensors;

/* ---- reading ---------------------------------------------------------------- */

static unsigned sensor_lane(const struct sensor *s) {
    return s->kind->lane == WORK_LANE_I2C ? WORK_LANE_I2C + s->device.bus : s->kind->lane;
}

static void read_run(struct work *work) {
    struct sensor_read *r = (struct sensor_read *)work;
    r->operation = "";
    r->status = 0;
    r->ok = r->sensor->kind->read(&r->sensor->device, &r->value, &r->operation, &r->status) == 0;
}

/* The reading to ipmi_sim, on the loop: its thresholds judged, its events
 * logged, as its own poll would. */
static void hand_over(struct sensor *s) {
    if (s->threshold) {
        ipmi_mc_sensor_set_value(s->mc, s->lun, s->number, (unsigned char)s->value, 1);
        return;
    }
    for (unsigned char bit = 0; bit < 15; ++bit)
        ipmi_mc_sensor_set_bit(s->mc, s->lun, s->number, bit, (s->value >> bit) & 1, 1);
}

static void read_done(struct work *work) {
    struct sensor_read *r = (struct sensor_read *)work;
    struct sensor *s = r->sensor;
    s->reading = 0;
    if (s->skipped != 0) {
        module_log(INFO, "%s: the read that ran long has ended (%u polls skipped)", s->label, s->skipped);
        s->skipped = 0;
    }
    if (r->ok) {
        s->value = r->value;
        s->has_value = 1;
        if (!s->available) module_log(INFO, "%s: available again", s->label);
        s->available = 1;
        hand_over(s);
    } else if (s->available) {
        s->available = 0;
        module_log(OS_ERROR, "%s: unavailable: %s failed (status %d)", s->label, r->operation, (int)r->status);
    }
}

static void start_read(struct sensor *s) {
    s->read.sensor = s;
    s->read.work.lane = sensor_lane(s);
    s->read.work.run = read_run;
    s->read.work.done = read_done;
    const int error = workers_submit(&s->read.work);
    if (error == 0) s->reading = 1;
    else module_log(OS_ERROR, "%s: no worker thread to read it: %s", s->label, strerror(error));
}

/* ---- holding ------------------------------------------------------------------
 *
 * ipmi_sim judges the reading it is handed at every poll, and when thresholds
 * are set, against its thresholds (check_thresholds: a lower threshold's
 * state is asserted at or below it and cleared above it plus the negative
 * hysteresis, an upper one's at or above it and cleared below it minus the
 * positive hysteresis, each change logged). A sensor of the module's that
 * has no reading of its device (none yet, or its last read failed) must
 * change none of those states: it is handed a reading that ipmi_sim's
 * judgement leaves them as they are, against the thresholds as they are
 * now. Before the first reading no state is asserted, so that reading
 * crosses none of the thresholds; while the device is unavailable, the
 * states of its last reading stay until the next reading is judged, even
 * when thresholds change meanwhile.
 */

/* What ipmi_sim judges a threshold sensor's reading by. */
struct judgement {
    unsigned char supported;     /* the thresholds it holds, bits 0 to 5 */
    unsigned char thresholds[6]; /* lnc, lc, lnr, unc, uc, unr */
    unsigned char positive, negative; /* hysteresis */
};

/* ipmi_sim's thresholds and hysteresis of the sensor: 0, or -1 when it
 * holds none. */
static int ask_judgement(const struct sensor *s, struct judgement *j) {
    unsigned char answer[40];
    const unsigned char number = s->number;
    memset(j, 0, sizeof *j);
    if (handler_ask(s->mc, NETFN_SENSOR_EVENT, IPMI_GET_SENSOR_THRESHOLD_CMD, s->lun, &number, 1, answer,
                    sizeof answer) < 8 ||
        answer[0] != 0)
        return -1;
    j->supported = answer[1] & 0x3f;
    memcpy(j->thresholds, answer + 2, 6);
    /* A sensor without readable hysteresis has none. */
    const unsigned char request[2] = {number, 0xff};
    if (handler_ask(s->mc, NETFN_SENSOR_EVENT, IPMI_GET_SENSOR_HYSTERESIS_CMD, s->lun, request, 2, answer,
                    sizeof answer) >= 3 &&
        answer[0] == 0) {
        j->positive = answer[1];
        j->negative = answer[2];
    }
    return 0;
}

/* Whether judging `value` leaves the threshold states `states` as they are. */
static int keeps_states(const struct judgement *j, unsigned char states, int value) {
    for (int k = 0; k < 6; ++k) {
        if (!(j->supported & (1 << k))) continue;
        const int threshold = j->thresholds[k], asserted = (states >> k) & 1;
        const int crosses = k < 3 ? value <= threshold : value >= threshold;
        const int clears = k < 3 ? value - j->negative > threshold : value + j->positive < threshold;
        if ((crosses && !asserted) || (clears && asserted)) return 0;
    }
    return 1;
}

/* The reading nearest to `preferred` that leaves `states` as they are, or
 * -1 when every reading changes one (thresholds that overlap). */
static int holding_reading(const struct judgement *j, unsigned char states, int preferred) {
    for (int distance = 0; distance < 256; ++distance)
        for (int side = -1; side <= 1; side += 2) {
            const int value = preferred + side * distance;
            if (value >= 0 && value <= 255 && keeps_states(j, states, value)) return value;
        }
    return -1;
}

/* What ipmi_sim holds of the sensor: its reading byte and threshold states. */
static int held(const struct sensor *s, unsigned char *value, unsigned char *states) {
    unsigned char answer[40];
    const unsigned char number = s->number;
    if (handler_ask(s->mc, NETFN_SENSOR_EVENT, IPMI_GET_SENSOR_READING_CMD, s->lun, &number, 1, answer,
                    sizeof answer) < 4 ||
        answer[0] != 0)
        return -1;
    *value = answer[1];
    *states = answer[3] & 0x3f;
    return 0;
}

/* The poll's reading for a sensor without a reading of its device. */
static unsigned reading_meanwhile(const struct sensor *s) {
    if (!s->threshold) return s->has_value ? s->value : 0; /* state bits: the last ones stay */
    unsigned char value = 0, states = 0;
    struct judgement j;
    if (held(s, &value, &states) != 0 || ask_judgement(s, &j) != 0) return s->has_value ? s->value : 0;
    const int holding = holding_reading(&j, states, s->has_value ? (int)s->value : value);
    return holding >= 0 ? (unsigned)holding : value;
}

static int fresh(const struct sensor *s) { return s->has_value && s->available; }

static int poll_sensor(void *cb_data, unsigned int *value, const char **errstr) {
    struct sensor *s = cb_data;
    (void)errstr;
    /* What has finished is taken in first, so that a poll follows the read
     * before it without waiting for the loop's next turn. */
    workers_collect();
    if (!s->reading) {
        start_read(s);
    } else if (s->skipped++ == 0) {
        module_log(INFO, "%s: its read is still running at the next poll: polls are skipped until it ends",
                   s->label);
    }
    *value = fresh(s) ? s->value : reading_meanwhile(s);
    return 0;
}

/* Get Sensor Reading: ipmi_sim's answer, and for the module's sensors that
 * have no reading (none yet, or the last read failed) the reading marked
 * unavailable with no state asserted. */
static struct sensor *find_sensor(lmc_data_t *mc, unsigned char lun, unsigned char number) {
    for (struct sensor *s = sensors; s != NULL; s = s->next)
        if (s->mc == mc && s->lun == lun && s->number == number) return s;
    return NULL;
}

static void get_sensor_reading(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
                               void *cb_data) {
    (void)cb_data;
    handler_ipmi_sim(NETFN_SENSOR_EVENT, mc, msg, rdata, rdata_len);
    if (rdata[0] != 0 || *rdata_len < 3 || msg->len < 1) return;
    const struct sensor *s = find_sensor(mc, msg->rs_lun, msg->data[0]);
    if (s == NULL || !s->scanning || fresh(s)) return;
    rdata[1] = 0;
    rdata[2] = (unsigned char)((rdata[2] & 0x80) | SCANNING_ENABLED | READING_UNAVAILABLE);
    for (unsigned k = 3; k < *rdata_len; ++k) rdata[k] = 0;
}

/* The states and reading ipmi_sim holds, put back without an event. */
static void put_back(const struct sensor *s, unsigned char value, unsigned char states) {
    ipmi_mc_sensor_set_value(s->mc, s->lun, s->number, value, 0);
    for (unsigned char bit = 0; bit < 6; ++bit)
        ipmi_mc_sensor_set_bit(s->mc, s->lun, s->number, bit, (states >> bit) & 1, 0);
}

/*
 * Set Sensor Thresholds: ipmi_sim sets them and judges the reading it holds
 * against them at once, logging what changes. For a sensor of the module's
 * without a reading of its device, that reading was never made (or is
 * stale): its thresholds change, and nothing is judged until the next
 * reading is. ipmi_sim's own handler sets them (and answers, refusing what
 * it refuses) while it holds a reading that crosses none of the new ones
 * and no state asserted; then the states it held are put back, with a
 * reading that keeps them under the thresholds now set. All of it without
 * an event (ipmi_mc_sensor_set_value and _set_bit with gen_event 0).
 */
static void set_sensor_thresholds(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
                                  void *cb_data) {
    (void)cb_data;
    const struct sensor *s = msg->len >= 8 ? find_sensor(mc, msg->rs_lun, msg->data[0]) : NULL;
    unsigned char value = 0, states = 0;
    struct judgement before;
    if (s == NULL || !s->threshold || fresh(s) || held(s, &value, &states) != 0 || ask_judgement(s, &before) != 0) {
        handler_ipmi_sim(NETFN_SENSOR_EVENT, mc, msg, rdata, rdata_len);
        return;
    }
    struct judgement wanted = before;
    for (int k = 0; k < 6; ++k)
        if (msg->data[1] & (1 << k)) wanted.thresholds[k] = msg->data[2 + k];
    const int neutral = holding_reading(&wanted, 0, value);
    if (neutral < 0) { /* thresholds that every reading crosses: ipmi_sim judges what it holds */
        handler_ipmi_sim(NETFN_SENSOR_EVENT, mc, msg, rdata, rdata_len);
        return;
    }
    put_back(s, (unsigned char)neutral, 0);
    handler_ipmi_sim(NETFN_SENSOR_EVENT, mc, msg, rdata, rdata_len);
    struct judgement now;
    const int holding = ask_judgement(s, &now) == 0 ? holding_reading(&now, states, value) : -1;
    put_back(s, holding >= 0 ? (unsigned char)holding : value, states);
}

/* ---- options ---------------------------------------------------------------- */

static char init_error[200];

static int fail(const char **errstr, const char *format, const char *word) {
    snprintf(init_error, sizeof init_error, format, word);
    *errstr = init_error;
    return EINVAL;
}

/* The options of the sensor's line, each once, into its device, and its
 * label; 0, or EINVAL with *errstr saying why. */
static int read_options(struct sensor *s, char **toks, const char **errstr) {
    int used = snprintf(s->label, sizeof s->label, "sensor %u (%s", s->number, s->kind->name);
    unsigned given = 0;
    struct option_words seen = {.count = 0};
    for (const char *word; (word = mystrtok(NULL, " \t\n", toks)) != NULL;) {
        const char *before = option_repeats(&seen, word);
        if (before != NULL) {
            snprintf(init_error, sizeof init_error, "%s repeats %s: give each option once", word, before);
            *errstr = init_error;
            return EINVAL;
        }
        const int taken = s->kind->option(&s->device, word, &given);
        if (taken <= 0)
            return fail(errstr,
                        taken == 0                  ? "unknown option %s"
                        : taken == NUMBER_AMBIGUOUS ? "bad value in %s: a number with a leading zero is ambiguous "
                                                      "(octal or decimal), write it without"
                                                    : "bad value in %s",
                        word);
        if (used > 0 && (size_t)used < sizeof s->label)
            used += snprintf(s->label + used, sizeof s->label - (size_t)used, " %s", word);
    }
    if (used > 0 && (size_t)used < sizeof s->label) snprintf(s->label + used, sizeof s->label - (size_t)used, ")");
    if ((given & s->kind->required) != s->kind->required) {
        snprintf(init_error, sizeof init_error, "%s needs %s", s->kind->name, s->kind->required_text);
        *errstr = init_error;
        return EINVAL;
    }
    return 0;
}

/* ipmi_sim's init of a sensor of the kind `cb_data`, for its sensor_add
 * line's options (`toks`). */
static int init_sensor(lmc_data_t *mc, unsigned char lun, unsigned char number, char **toks, void *cb_data,
                       void **rcb_data, const char **errstr) {
    const struct sensor_kind *kind = cb_data;
    struct sensor *s = calloc(1, sizeof *s);
    if (s == NULL) return fail(errstr, "%s: out of memory", kind->name);
    s->kind = kind;
    s->mc = mc;
    s->lun = lun;
    s->number = number;
    s->device.scaling.mult = 1;
    s->device.scaling.div = 1;
    s->available = 1;
    s->threshold = kind->threshold; /* until postinit asks ipmi_sim */
    const int error = read_options(s, toks, errstr);
    if (error != 0) {
        free(s);
        return error;
    }
    s->next = sensors;
    sensors = s;
    *rcb_data = s;
    return 0;
}

/* Right after ipmi_sim has added the sensor: what ipmi_sim holds of it (its
 * type, whether it is a threshold sensor, whether its SDR turned scanning
 * on), then the first read, at once rather than one poll period later. */
static int first_read(void *cb_data, const char **errstr) {
    struct sensor *s = cb_data;
    (void)errstr;
    unsigned char answer[40];
    const unsigned char number = s->number;
    if (handler_ask(s->mc, NETFN_SENSOR_EVENT, IPMI_GET_SENSOR_TYPE_CMD, s->lun, &number, 1, answer,
                    sizeof answer) >= 3 &&
        answer[0] == 0) {
        s->type = answer[1];
        s->threshold = answer[2] == EVENT_READING_THRESHOLD;
    }
    if (handler_ask(s->mc, NETFN_SENSOR_EVENT, IPMI_GET_SENSOR_READING_CMD, s->lun, &number, 1, answer,
                    sizeof answer) >= 3 &&
        answer[0] == 0)
        s->scanning = (answer[2] & SCANNING_ENABLED) != 0;
    if (s->scanning) start_read(s);
    return 0;
}

int sensors_register(void) {
    /* One handler a kind, its cb_data the kind; ipmi_sim keeps them for good. */
    static ipmi_sensor_handler_t *handlers;
    handlers = calloc(sensor_kind_count, sizeof *handlers);
    if (handlers == NULL) return ENOMEM;
    for (size_t k = 0; k < sensor_kind_count; ++k) {
        handlers[k] = (ipmi_sensor_handler_t){.name = (char *)sensor_kinds[k].name, /* only read */
                                              .poll = poll_sensor,
                                              .init = init_sensor,
                                              .postinit = first_read,
                                              .cb_data = (void *)&sensor_kinds[k]};
        const int error = ipmi_sensor_add_handler(&handlers[k]);
        if (error != 0) return error;
    }
    int error = handler_replace(NETFN_SENSOR_EVENT, IPMI_GET_SENSOR_READING_CMD, get_sensor_reading);
    if (error == 0) error = handler_replace(NETFN_SENSOR_EVENT, IPMI_SET_SENSOR_THRESHOLD_CMD, set_sensor_thresholds);
    return error;
}

void sensors_check_polled(void) {
    for (struct sensor *s = sensors; s != NULL; s = s->next)
        if (!s->scanning)
            module_log(SETUP_ERROR,
                       "%s is never polled: its scanning is off (add its SDR, with init_scanning, before "
                       "sensor_add, or enable scanning with sensor_set_event_support)",
                       s->label);
}

void sensors_chassis_faults(int *intrusion, int *fan_fault) {
    *intrusion = 0;
    *fan_fault = 0;
    for (struct sensor *s = sensors; s != NULL; s = s->next) {
        if (!s->scanning) continue;
        const int readable = fresh(s);
        unsigned char value = 0, states = 0;
        if (readable && held(s, &value, &states) != 0) states = 0;
        if (s->type == SENSOR_TYPE_FAN) {
            /* a fan that cannot be read, or below its lower critical or
             * non-recoverable threshold */
            if (!readable || (s->threshold && (states & 0x06) != 0)) *fan_fault = 1;
        } else if (s->type == SENSOR_TYPE_PHYSICAL_SECURITY && !s->threshold) {
            if (states & 0x01) *intrusion = 1; /* offset 0: general chassis intrusion */
        }
    }
}
