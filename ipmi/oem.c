/*
 * The module's OEM commands (network function 0x36), made from their one
 * list (oem_commands.h): each command's check of its request and its call
 * are the check_ and run_ functions the list names. ipmi_sim decodes the
 * message and judges the session's privilege (on a LAN channel it grants
 * an OEM network function to administrators only); the module checks
 * again where the effect happens, from the account's configured limit
 * (privilege.h), and refuses OEM writes on the system interface when
 * inband-oem-writes=off. A request that passes is one libvesmora call, run
 * on the worker of its bus or family and answered when it ends
 * (replies.h), or 0xc3 after REPLY_TIMEOUT_MS.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <OpenIPMI/ipmi_err.h>
#include <OpenIPMI/mcserv.h>

#include "handlers.h"
#include "module_log.h"
#include "oem.h"
#include "oem_commands.h"
#include "operations.h"
#include "privilege.h"
#include "replies.h"

enum { OEM_REQUEST_ROOM = 8, OEM_ANSWER_ROOM = 2 };

struct oem_job {
    struct reply reply; /* first */
    const struct oem_command *command;
    unsigned char request[OEM_REQUEST_ROOM];
    int failed;
    int32_t status;
    unsigned char answer[OEM_ANSWER_ROOM];
};

static uint32_t little_endian_32(const unsigned char *bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

/* ---- each command's request checked: 0, or the completion code --------------- */

static unsigned char check_any_data(const unsigned char *d) {
    (void)d;
    return 0;
}

static unsigned char check_fan_speed(const unsigned char *d) {
    return little_endian_32(d + 1) > 0x7fffffffu ? IPMI_PARAMETER_OUT_OF_RANGE_CC : 0;
}

static unsigned char check_gpio_property(const unsigned char *d) {
    return d[1] > GPIO_POLARITY ? IPMI_INVALID_DATA_FIELD_CC : 0;
}

static unsigned char check_gpio_level(const unsigned char *d) {
    if (d[1] > GPIO_POLARITY) return IPMI_INVALID_DATA_FIELD_CC;
    return d[2] > 1 ? IPMI_PARAMETER_OUT_OF_RANGE_CC : 0;
}

static unsigned char check_i2c_address(const unsigned char *d) {
    return d[1] > 0x7f ? IPMI_PARAMETER_OUT_OF_RANGE_CC : 0;
}

/* ---- each command's one libvesmora call, on the worker -----------------------
 * From the request's data `d`, its answer's data bytes into `a`; 0, or -1
 * with the library's status. */

static int run_fan_connect(const unsigned char *d, unsigned char *a, int32_t *status) {
    (void)a;
    return op_fan_connect(d[0], d[1], d[2], status);
}

static int run_fan_set(const unsigned char *d, unsigned char *a, int32_t *status) {
    (void)a;
    return op_fan_set(d[0], (int32_t)little_endian_32(d + 1), status);
}

static int run_fan_read(const unsigned char *d, unsigned char *a, int32_t *status) {
    uint16_t speed = 0;
    const int failed = op_fan_read(d[0], &speed, status);
    a[0] = (unsigned char)(speed & 0xff);
    a[1] = (unsigned char)(speed >> 8);
    return failed;
}

static int run_gpio_read(const unsigned char *d, unsigned char *a, int32_t *status) {
    return op_gpio_read(d[0], (enum gpio_property)d[1], &a[0], status);
}

static int run_gpio_write(const unsigned char *d, unsigned char *a, int32_t *status) {
    (void)a;
    return op_gpio_write(d[0], (enum gpio_property)d[1], d[2], status);
}

static int run_i2c_register_read(const unsigned char *d, unsigned char *a, int32_t *status) {
    return op_i2c_read_byte(d[0], d[1], d[2], &a[0], status);
}

static int run_i2c_register_write(const unsigned char *d, unsigned char *a, int32_t *status) {
    (void)a;
    return op_i2c_write_byte(d[0], d[1], d[2], d[3], status);
}

static int run_peci_temperature(const unsigned char *d, unsigned char *a, int32_t *status) {
    int16_t temperature = 0;
    const int failed = op_peci_temp(d[0], &temperature, status);
    a[0] = (unsigned char)((uint16_t)temperature & 0xff);
    a[1] = (unsigned char)((uint16_t)temperature >> 8);
    return failed;
}

/* ---- the table, from the one list ---------------------------------------------- */

static const struct oem_command {
    unsigned char code;
    unsigned char request; /* its length */
    unsigned char answer;  /* data bytes after completion code 0 */
    bool writes;
    unsigned lane; /* WORK_LANE_I2C: + the bus */
    unsigned char (*check)(const unsigned char *request);
    int (*run)(const unsigned char *request, unsigned char *answer, int32_t *status);
} commands[] = {
#define OEM_ACCESS_reads false
#define OEM_ACCESS_writes true
#define OEM_COMMAND(code, name, request, answer, access, lane, check) \
    {code, request, answer, OEM_ACCESS_##access, WORK_LANE_##lane, check_##check, run_##name},
    VESMORA_OEM_COMMANDS(OEM_COMMAND)
#undef OEM_COMMAND
#undef OEM_ACCESS_reads
#undef OEM_ACCESS_writes
};

#define OEM_FITS(code, name, request, answer, access, lane, check)                          \
    _Static_assert(request <= OEM_REQUEST_ROOM && answer <= OEM_ANSWER_ROOM,                \
                   "OEM command " #name ": its request or answer needs more room in oem_job");
VESMORA_OEM_COMMANDS(OEM_FITS)
#undef OEM_FITS

static bool inband_writes = true;

/* On the worker: the request's one libvesmora call. */
static void oem_run(struct work *work) {
    struct oem_job *job = (struct oem_job *)work;
    job->failed = job->command->run(job->request, job->answer, &job->status) != 0;
}

/* On the loop: done, with the data read; or a failed call, "unspecified
 * error" and the library's status code. */
static void oem_answer(struct reply *reply, unsigned char *rdata, unsigned int *rdata_len) {
    const struct oem_job *job = (const struct oem_job *)reply;
    if (job->failed) {
        rdata[0] = IPMI_UNKNOWN_ERR_CC;
        rdata[1] = (unsigned char)job->status;
        *rdata_len = 2;
        return;
    }
    rdata[0] = 0;
    memcpy(rdata + 1, job->answer, job->command->answer);
    *rdata_len = 1u + job->command->answer;
}

static void handle_oem(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *cb_data) {
    (void)cb_data;
    const struct oem_command *command = NULL;
    for (size_t k = 0; k < sizeof commands / sizeof commands[0]; ++k)
        if (commands[k].code == msg->cmd) command = &commands[k];
    if (command == NULL) {
        answer_now(rdata, rdata_len, IPMI_INVALID_CMD_CC);
        return;
    }
    if (msg->len != command->request) {
        answer_now(rdata, rdata_len, IPMI_REQUEST_DATA_LENGTH_INVALID_CC);
        return;
    }
    const unsigned char refused = command->check(msg->data);
    if (refused != 0) {
        answer_now(rdata, rdata_len, refused);
        return;
    }
    bool in_band = false;
    if (privilege_of(mc, msg, &in_band) < PRIVILEGE_ADMIN || (in_band && command->writes && !inband_writes)) {
        answer_now(rdata, rdata_len, IPMI_INSUFFICIENT_PRIVILEGE_CC);
        return;
    }

    struct oem_job *job = calloc(1, sizeof *job);
    if (job == NULL) {
        answer_now(rdata, rdata_len, IPMI_OUT_OF_SPACE_CC);
        return;
    }
    job->command = command;
    memcpy(job->request, msg->data, msg->len);
    job->reply.work.lane = command->lane == WORK_LANE_I2C ? WORK_LANE_I2C + msg->data[0] : command->lane;
    job->reply.work.run = oem_run;
    job->reply.answer = oem_answer;
    reply_later(&job->reply, mc, msg, rdata, rdata_len);
}

int oem_register(bool allow_inband_writes) {
    inband_writes = allow_inband_writes;
    for (size_t k = 0; k < sizeof commands / sizeof commands[0]; ++k) {
        const int error = ipmi_emu_register_cmd_handler(VESMORA_OEM_NETFN, commands[k].code, handle_oem, NULL);
        if (error != 0) return error;
    }
    return 0;
}
