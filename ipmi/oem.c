/*
 * The module's OEM commands (network function 0x36; docs/ipmi.md has the
 * table). ipmi_sim decodes the message and judges the session's privilege
 * (on a LAN channel it grants an OEM network function to administrators
 * only); the module checks again where the effect happens, from the
 * account's configured limit (privilege.h), and refuses OEM writes on the
 * system interface when inband-oem-writes=off. A request that passes is
 * one libvesmora call, run on the worker of its bus or family and answered
 * when it ends (replies.h), or 0xc3 after REPLY_TIMEOUT_MS.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <OpenIPMI/ipmi_err.h>
#include <OpenIPMI/mcserv.h>

#include "module_log.h"
#include "oem.h"
#include "operations.h"
#include "privilege.h"
#include "replies.h"

#define VESMORA_OEM_NETFN 0x36

enum {
    OEM_FAN_CONNECT = 0x01,
    OEM_FAN_SET = 0x02,
    OEM_FAN_READ = 0x03,
    OEM_GPIO_READ = 0x10,
    OEM_GPIO_WRITE = 0x11,
    OEM_I2C_READ = 0x20,
    OEM_I2C_WRITE = 0x21,
    OEM_PECI_TEMP = 0x30,
};

/* Each command: its request's length, whether it changes the hardware,
 * and the lane its call runs on (an I2C command's bus is its first byte). */
static const struct oem_command {
    unsigned char cmd;
    unsigned char length;
    bool writes;
    unsigned lane; /* WORK_LANE_I2C: + the bus */
} commands[] = {
    {OEM_FAN_CONNECT, 3, true, WORK_LANE_FAN},   {OEM_FAN_SET, 5, true, WORK_LANE_FAN},
    {OEM_FAN_READ, 1, false, WORK_LANE_FAN},     {OEM_GPIO_READ, 2, false, WORK_LANE_GPIO},
    {OEM_GPIO_WRITE, 3, true, WORK_LANE_GPIO},   {OEM_I2C_READ, 3, false, WORK_LANE_I2C},
    {OEM_I2C_WRITE, 4, true, WORK_LANE_I2C},     {OEM_PECI_TEMP, 1, false, WORK_LANE_PECI},
};

static bool inband_writes = true;

struct oem_job {
    struct reply reply; /* first */
    unsigned char cmd;
    unsigned char request[8];
    int failed;
    int32_t status;
    unsigned char result[2];
    unsigned result_length;
};

static uint32_t little_endian_32(const unsigned char *bytes) {
    return (uint32_t)bytes[0] | (uint32_t)bytes[1] << 8 | (uint32_t)bytes[2] << 16 | (uint32_t)bytes[3] << 24;
}

/* A request's data checked before any call: 0, or the completion code. */
static unsigned char check_request(unsigned char cmd, const unsigned char *d) {
    switch (cmd) {
    case OEM_FAN_SET:
        return little_endian_32(d + 1) > 0x7fffffffu ? IPMI_PARAMETER_OUT_OF_RANGE_CC : 0;
    case OEM_GPIO_READ:
        return d[1] > GPIO_POLARITY ? IPMI_INVALID_DATA_FIELD_CC : 0;
    case OEM_GPIO_WRITE:
        if (d[1] > GPIO_POLARITY) return IPMI_INVALID_DATA_FIELD_CC;
        return d[2] > 1 ? IPMI_PARAMETER_OUT_OF_RANGE_CC : 0;
    case OEM_I2C_READ:
    case OEM_I2C_WRITE:
        return d[1] > 0x7f ? IPMI_PARAMETER_OUT_OF_RANGE_CC : 0;
    default:
        return 0;
    }
}

/* On the worker: the request's one libvesmora call. */
static void oem_run(struct work *work) {
    struct oem_job *job = (struct oem_job *)work;
    const unsigned char *d = job->request;
    int32_t *status = &job->status;
    int failed = 0;
    switch (job->cmd) {
    case OEM_FAN_CONNECT:
        failed = op_fan_connect(d[0], d[1], d[2], status);
        break;
    case OEM_FAN_SET:
        failed = op_fan_set(d[0], (int32_t)little_endian_32(d + 1), status);
        break;
    case OEM_FAN_READ: {
        uint16_t speed = 0;
        failed = op_fan_read(d[0], &speed, status);
        job->result[0] = (unsigned char)(speed & 0xff);
        job->result[1] = (unsigned char)(speed >> 8);
        job->result_length = 2;
        break;
    }
    case OEM_GPIO_READ:
        failed = op_gpio_read(d[0], (enum gpio_property)d[1], &job->result[0], status);
        job->result_length = 1;
        break;
    case OEM_GPIO_WRITE:
        failed = op_gpio_write(d[0], (enum gpio_property)d[1], d[2], status);
        break;
    case OEM_I2C_READ:
        failed = op_i2c_read_byte(d[0], d[1], d[2], &job->result[0], status);
        job->result_length = 1;
        break;
    case OEM_I2C_WRITE:
        failed = op_i2c_write_byte(d[0], d[1], d[2], d[3], status);
        break;
    case OEM_PECI_TEMP: {
        int16_t temperature = 0;
        failed = op_peci_temp(d[0], &temperature, status);
        job->result[0] = (unsigned char)((uint16_t)temperature & 0xff);
        job->result[1] = (unsigned char)((uint16_t)temperature >> 8);
        job->result_length = 2;
        break;
    }
    }
    job->failed = failed != 0;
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
    memcpy(rdata + 1, job->result, job->result_length);
    *rdata_len = 1 + job->result_length;
}

static void answer(unsigned char *rdata, unsigned int *rdata_len, unsigned char code) {
    rdata[0] = code;
    *rdata_len = 1;
}

static void handle_oem(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *cb_data) {
    (void)cb_data;
    const struct oem_command *command = NULL;
    for (size_t k = 0; k < sizeof commands / sizeof commands[0]; ++k)
        if (commands[k].cmd == msg->cmd) command = &commands[k];
    if (command == NULL) {
        answer(rdata, rdata_len, IPMI_INVALID_CMD_CC);
        return;
    }
    if (msg->len != command->length) {
        answer(rdata, rdata_len, IPMI_REQUEST_DATA_LENGTH_INVALID_CC);
        return;
    }
    const unsigned char refused = check_request(msg->cmd, msg->data);
    if (refused != 0) {
        answer(rdata, rdata_len, refused);
        return;
    }
    bool in_band = false;
    if (privilege_of(mc, msg, &in_band) < PRIVILEGE_ADMIN || (in_band && command->writes && !inband_writes))
        {
        answer(rdata, rdata_len, IPMI_INSUFFICIENT_PRIVILEGE_CC);
        return;
    }

    struct oem_job *job = calloc(1, sizeof *job);
    if (job == NULL) {
        answer(rdata, rdata_len, IPMI_OUT_OF_SPACE_CC);
        return;
    }
    job->cmd = msg->cmd;
    memcpy(job->request, msg->data, msg->len);
    job->reply.work.lane = command->lane == WORK_LANE_I2C ? WORK_LANE_I2C + msg->data[0] : command->lane;
    job->reply.work.run = oem_run;
    job->reply.answer = oem_answer;
    reply_later(&job->reply, mc, msg, rdata, rdata_len);
}

int oem_register(bool allow_inband_writes) {
    inband_writes = allow_inband_writes;
    for (size_t k = 0; k < sizeof commands / sizeof commands[0]; ++k) {
        const int error = ipmi_emu_register_cmd_handler(VESMORA_OEM_NETFN, commands[k].cmd, handle_oem, NULL);
        if (error != 0) return error;
    }
    return 0;
}
