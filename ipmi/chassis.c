/*
 * Chassis power and reset on GPIO pins. With a power or reset pin, the
 * module answers the chassis commands itself: Chassis Control's power
 * down, up, cycle and hard reset drive the pins, each as work on the GPIO
 * worker whose answer comes when the pin is set (replies.h); a soft
 * shutdown or a diagnostic interrupt, which no pin wires, is answered 0xcc
 * as ipmi_sim answers an option it lacks; Chassis Identify and the system
 * boot options, which nothing here wires, 0xc1 (ipmi_sim would try its
 * chassis functions and answer 0xff, "unspecified").
 *
 * Get Chassis Status is the module's on every BMC it serves: the power
 * state from the power pin read back (with a power pin), ipmi_sim's answer
 * otherwise, and in either case chassis intrusion and cooling fault from
 * the module's own sensors (ipmi_sim 2.0.33 answers both 0, whatever they
 * read).
 *
 * Nothing touches a pin before the first chassis command: a BMC that
 * restarts leaves the host's power as it is.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <OpenIPMI/ipmi_err.h>
#include <OpenIPMI/ipmi_msgbits.h>
#include <OpenIPMI/mcserv.h>

#include "chassis.h"
#include "handlers.h"
#include "module_log.h"
#include "operations.h"
#include "privilege.h"
#include "replies.h"
#include "sensors.h"

enum { CONTROL_POWER_DOWN = 0, CONTROL_POWER_UP = 1, CONTROL_POWER_CYCLE = 2, CONTROL_HARD_RESET = 3 };
enum { CYCLE_OFF_MS = 1000 }; /* a power cycle's off time, as ipmi_sim's own */
enum { MISC_INTRUSION = 0x01, MISC_FAN_FAULT = 0x08 };

static struct chassis_options chassis;
static sys_data_t *chassis_sys;
static lmc_data_t *chassis_mc; /* the MC whose chassis the pins are */
static ipmi_timer_t *reset_timer, *cycle_timer;
static int power_known, power_on; /* the power pin as last read or driven */

/* One pin's work: driven (made an output, then set) or read. */
struct pin_job {
    struct reply reply; /* first */
    const char *what;   /* names it in messages */
    unsigned pin;
    int drive;
    uint8_t level; /* to drive, or as read */
    int power;     /* the pin is the power pin: its state is noted */
    int asserted;  /* what driving it means */
    int control;   /* the Chassis Control option it serves, or -1 */
    int ok;
    int32_t status;
};

/* The level that asserts a pin, or releases it. */
static uint8_t level(bool assert, bool active_low) { return (uint8_t)(assert != active_low); }

/* On the GPIO worker. An output stays at its level when made an output
 * again (and on the Linux GPIO library a line that is an input starts
 * driving its inactive level), so the level is what the command asked. */
static void pin_run(struct work *work) {
    struct pin_job *job = (struct pin_job *)work;
    if (job->drive)
        job->ok = op_gpio_write(job->pin, GPIO_DIRECTION, 1, &job->status) == 0 &&
                  op_gpio_write(job->pin, GPIO_LEVEL, job->level, &job->status) == 0;
    else
        job->ok = op_gpio_read(job->pin, GPIO_LEVEL, &job->level, &job->status) == 0;
}

/* What the loop learns from a pin's work, whoever waits for it. */
static void pin_noted(const struct pin_job *job) {
    if (!job->ok) {
        module_log(OS_ERROR, "chassis %s: gpio_%s of pin %u failed (status %d)", job->what,
                   job->drive ? "write" : "read", job->pin, (int)job->status);
        return;
    }
    if (!job->power) return;
    power_known = 1;
    power_on = job->drive ? job->asserted : (job->level != 0) != chassis.power_active_low;
}

static struct pin_job *pin_job(const char *what, unsigned pin, int drive, int assert, bool active_low) {
    struct pin_job *job = calloc(1, sizeof *job);
    if (job == NULL) return NULL;
    job->reply.work.lane = WORK_LANE_GPIO;
    job->reply.work.run = pin_run;
    job->what = what;
    job->pin = pin;
    job->drive = drive;
    job->asserted = assert;
    job->level = level(assert, active_low);
    job->power = chassis.power && pin == chassis.power_pin;
    job->control = -1;
    return job;
}

/* Work that nobody waits an answer for: the release of a reset, the
 * power-on that ends a cycle, what ipmi_sim itself asks of the chassis. */
static void detached_done(struct work *work) {
    pin_noted((struct pin_job *)work);
    free(work);
}

static int pin_detached(const char *what, unsigned pin, int assert, bool active_low) {
    struct pin_job *job = pin_job(what, pin, 1, assert, active_low);
    if (job == NULL) return ENOMEM;
    job->reply.work.done = detached_done;
    const int error = workers_submit(&job->reply.work);
    if (error != 0) {
        module_log(OS_ERROR, "chassis %s: no worker thread: %s", what, strerror(error));
        free(job);
    }
    return error;
}

static void release_reset(void *cb_data) {
    (void)cb_data;
    pin_detached("reset release", chassis.reset_pin, 0, chassis.reset_active_low);
}

static void end_cycle(void *cb_data) {
    (void)cb_data;
    pin_detached("power cycle", chassis.power_pin, 1, chassis.power_active_low);
}

static void start_timer(ipmi_timer_t *timer, unsigned ms) {
    struct timeval after = {(time_t)(ms / 1000), (suseconds_t)(ms % 1000) * 1000};
    chassis_sys->stop_timer(timer);
    chassis_sys->start_timer(timer, &after);
}

/* ---- Chassis Control ------------------------------------------------------- */

static void control_answer(struct reply *reply, unsigned char *rdata, unsigned int *rdata_len) {
    struct pin_job *job = (struct pin_job *)reply;
    pin_noted(job);
    *rdata_len = 1;
    rdata[0] = job->ok ? 0 : IPMI_UNKNOWN_ERR_CC;
    if (!job->ok) return;
    /* A reset is held asserted for reset_ms, then released by the timer; a
     * reset during the pulse starts its time again. A cycle powers on again
     * a second after the power went off. */
    if (job->control == CONTROL_HARD_RESET) start_timer(reset_timer, chassis.reset_ms);
    if (job->control == CONTROL_POWER_CYCLE) start_timer(cycle_timer, CYCLE_OFF_MS);
    if (job->control == CONTROL_POWER_DOWN || job->control == CONTROL_POWER_UP) chassis_sys->stop_timer(cycle_timer);
}

static void chassis_control(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
                            void *cb_data) {
    (void)cb_data;
    if (mc != chassis_mc) {
        handler_ipmi_sim(NETFN_CHASSIS, mc, msg, rdata, rdata_len);
        return;
    }
    if (msg->len < 1) {
        answer_now(rdata, rdata_len, IPMI_REQUEST_DATA_LENGTH_INVALID_CC);
        return;
    }
    bool in_band = false;
    if (privilege_of(mc, msg, &in_band) < PRIVILEGE_OPERATOR) {
        answer_now(rdata, rdata_len, IPMI_INSUFFICIENT_PRIVILEGE_CC);
        return;
    }
    const int option = msg->data[0] & 0x0f;
    struct pin_job *job = NULL;
    switch (option) {
    case CONTROL_POWER_DOWN:
    case CONTROL_POWER_UP:
    case CONTROL_POWER_CYCLE:
        if (!chassis.power) break;
        job = pin_job(option == CONTROL_POWER_UP ? "power on" : option == CONTROL_POWER_DOWN ? "power off" : "power cycle",
                      chassis.power_pin, 1, option == CONTROL_POWER_UP, chassis.power_active_low);
        break;
    case CONTROL_HARD_RESET:
        if (!chassis.reset) break;
        job = pin_job("reset", chassis.reset_pin, 1, 1, chassis.reset_active_low);
        break;
    default:
        break; /* a soft shutdown, a diagnostic interrupt: no pin for them */
    }
    if (job == NULL) {
        answer_now(rdata, rdata_len, IPMI_INVALID_DATA_FIELD_CC);
        return;
    }
    job->control = option;
    job->reply.answer = control_answer;
    reply_later(&job->reply, mc, msg, rdata, rdata_len);
}

/* ---- Get Chassis Status ---------------------------------------------------- */

static unsigned char misc_state(void) {
    int intrusion = 0, fan_fault = 0;
    sensors_chassis_faults(&intrusion, &fan_fault);
    return (unsigned char)((intrusion ? MISC_INTRUSION : 0) | (fan_fault ? MISC_FAN_FAULT : 0));
}

static void status_answer(struct reply *reply, unsigned char *rdata, unsigned int *rdata_len) {
    struct pin_job *job = (struct pin_job *)reply;
    pin_noted(job);
    if (!job->ok) {
        *rdata_len = 1;
        rdata[0] = IPMI_UNKNOWN_ERR_CC;
        return;
    }
    rdata[0] = 0;
    rdata[1] = (unsigned char)power_on; /* power restore policy: always off, as ipmi_sim says */
    rdata[2] = 0;                       /* no last power event known */
    rdata[3] = misc_state();
    *rdata_len = 4;
}

static void get_chassis_status(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
                               void *cb_data) {
    (void)cb_data;
    if (!chassis.power || mc != chassis_mc) {
        handler_ipmi_sim(NETFN_CHASSIS, mc, msg, rdata, rdata_len);
        if (mc == chassis_mc && rdata[0] == 0 && *rdata_len >= 4)
            rdata[3] = (unsigned char)((rdata[3] & ~(MISC_INTRUSION | MISC_FAN_FAULT)) | misc_state());
        return;
    }
    struct pin_job *job = pin_job("power state", chassis.power_pin, 0, 0, chassis.power_active_low);
    if (job == NULL) {
        answer_now(rdata, rdata_len, IPMI_OUT_OF_SPACE_CC);
        return;
    }
    job->reply.answer = status_answer;
    reply_later(&job->reply, mc, msg, rdata, rdata_len);
}

/* ---- what nothing wires ------------------------------------------------------ */

static void not_wired(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *cb_data) {
    (void)cb_data;
    if (mc != chassis_mc) {
        handler_ipmi_sim(NETFN_CHASSIS, mc, msg, rdata, rdata_len);
        return;
    }
    answer_now(rdata, rdata_len, IPMI_INVALID_CMD_CC);
}

/* ---- ipmi_sim's own chassis calls ---------------------------------------------
 * ipmi_sim calls these itself too (a power cycle's timer of its own, the
 * emulator's commands): they queue the pin's work and never wait for it;
 * the power state is the one last read or driven. */

static int chassis_set(lmc_data_t *mc, int op, unsigned char *value, void *cb_data) {
    (void)mc;
    (void)cb_data;
    switch (op) {
    case CHASSIS_CONTROL_POWER:
        if (!chassis.power) return ENOTSUP;
        return pin_detached(*value ? "power on" : "power off", chassis.power_pin, *value != 0, chassis.power_active_low);
    case CHASSIS_CONTROL_RESET: {
        if (!chassis.reset) return ENOTSUP;
        const int error = pin_detached("reset", chassis.reset_pin, 1, chassis.reset_active_low);
        if (error == 0) start_timer(reset_timer, chassis.reset_ms);
        return error;
    }
    default:
        return ENOTSUP;
    }
}

static int chassis_get(lmc_data_t *mc, int op, unsigned char *value, void *cb_data) {
    (void)mc;
    (void)cb_data;
    if (op != CHASSIS_CONTROL_POWER || !chassis.power) return ENOTSUP;
    if (!power_known) return EAGAIN;
    *value = (unsigned char)power_on;
    return 0;
}

int chassis_init(sys_data_t *sys, lmc_data_t *mc, const struct chassis_options *options) {
    chassis = *options;
    chassis_sys = sys;
    chassis_mc = mc;
    int error = handler_replace(NETFN_CHASSIS, IPMI_GET_CHASSIS_STATUS_CMD, get_chassis_status);
    if (error != 0 || (!chassis.power && !chassis.reset)) return error;
    if ((error = sys->alloc_timer(sys, release_reset, NULL, &reset_timer)) != 0 ||
        (error = sys->alloc_timer(sys, end_cycle, NULL, &cycle_timer)) != 0)
        return error;
    ipmi_mc_set_chassis_control_func(chassis_mc, chassis_set, chassis_get, NULL);
    if ((error = handler_replace(NETFN_CHASSIS, IPMI_CHASSIS_CONTROL_CMD, chassis_control)) != 0 ||
        (error = handler_replace(NETFN_CHASSIS, IPMI_CHASSIS_IDENTIFY_CMD, not_wired)) != 0 ||
        (error = handler_replace(NETFN_CHASSIS, IPMI_SET_SYSTEM_BOOT_OPTIONS_CMD, not_wired)) != 0 ||
        (error = handler_replace(NETFN_CHASSIS, IPMI_GET_SYSTEM_BOOT_OPTIONS_CMD, not_wired)) != 0)
        return error;
    return 0;
}
