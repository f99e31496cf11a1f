/*
 * FRU device 0 of the BMC from the board's FRU EEPROM (a 24Cxx at fru-bus=
 * and fru-addr=), through libvesmora's I2C.
 *
 * ipmi_sim keeps the device (ipmi_mc_add_fru_data: its size, which Get FRU
 * Inventory Area Info answers); the module answers Read and Write FRU Data
 * for it itself, since ipmi_sim's handlers call the device's read and write
 * on the loop and wait for them. Each request is one or a few libvesmora
 * calls on the worker of the EEPROM's bus, answered when they end (or 0xc3
 * after REPLY_TIMEOUT_MS, replies.h): every Read FRU Data reads the EEPROM,
 * so a change written to it by anyone is seen at the next read. A write
 * needs the administrator privilege (ipmi_sim's rule is operator): the FRU
 * inventory says what the hardware is.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <OpenIPMI/ipmi_err.h>
#include <OpenIPMI/ipmi_msgbits.h>
#include <OpenIPMI/mcserv.h>

#include "fru.h"
#include "handlers.h"
#include "ipmi_sim_exports.h"
#include "module_log.h"
#include "operations.h"
#include "privilege.h"
#include "replies.h"

enum {
    FRU_DEVICE = 0,
    /* The most one answer carries: the completion code, the count, and as
     * many bytes as the rest of a reply's 32 hold. */
    MAX_READ = 30,
    MAX_WRITE = 32,
    /* A 24Cxx writes within one page at a time, and the smallest page of
     * the family is 8 bytes: a write is cut where an 8-byte page ends, so it
     * never wraps inside a page of any of them. */
    PAGE = 8,
    /* A page's write cycle: the EEPROM answers no transfer until it ends (5
     * ms at most on a 24C02). A page that is not acknowledged is tried
     * again, every millisecond, for this long. */
    WRITE_CYCLE_MS = 20,
};

static struct fru_options fru;
static lmc_data_t *fru_mc;
static bool serving;

struct fru_job {
    struct reply reply; /* first */
    unsigned offset, count;
    bool write;
    unsigned char data[MAX_WRITE];
    unsigned done; /* bytes read or written */
    int failed;
    int32_t status;
};

/* The offset as the EEPROM takes it: one byte, or two (high first) above
 * 256 bytes. */
static int32_t address_bytes(unsigned offset, uint8_t out[2]) {
    if (fru.size > 256) {
        out[0] = (uint8_t)(offset >> 8);
        out[1] = (uint8_t)offset;
        return 2;
    }
    out[0] = (uint8_t)offset;
    return 1;
}

static void sleep_ms(unsigned ms) {
    struct timespec pause = {0, (long)ms * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

/* On the bus's worker. */
static void fru_run(struct work *work) {
    struct fru_job *job = (struct fru_job *)work;
    uint8_t out[2 + PAGE];
    if (!job->write) {
        const int32_t length = address_bytes(job->offset, out);
        job->failed = op_i2c_transfer(fru.bus, fru.addr, out, length, job->data, (int32_t)job->count, &job->status);
        if (!job->failed) job->done = job->count;
        return;
    }
    while (job->done < job->count) {
        const unsigned at = job->offset + job->done;
        unsigned chunk = PAGE - at % PAGE;
        if (chunk > job->count - job->done) chunk = job->count - job->done;
        const int32_t length = address_bytes(at, out);
        memcpy(out + length, job->data + job->done, chunk);
        int failed = 1;
        for (unsigned waited = 0; failed && waited <= WRITE_CYCLE_MS; ++waited) {
            if (waited > 0) sleep_ms(1);
            failed = op_i2c_transfer(fru.bus, fru.addr, out, length + (int32_t)chunk, NULL, 0, &job->status) != 0;
        }
        if (failed) {
            job->failed = 1;
            return;
        }
        job->done += chunk;
    }
}

static void fru_answer(struct reply *reply, unsigned char *rdata, unsigned int *rdata_len) {
    struct fru_job *job = (struct fru_job *)reply;
    if (job->failed) {
        module_log(OS_ERROR, "FRU %s of %u bytes at %u: the EEPROM at %u-0x%02x failed (status %d)",
                   job->write ? "write" : "read", job->count, job->offset, fru.bus, fru.addr, (int)job->status);
        rdata[0] = IPMI_UNKNOWN_ERR_CC;
        *rdata_len = 1;
        return;
    }
    rdata[0] = 0;
    rdata[1] = (unsigned char)job->done;
    if (job->write) {
        *rdata_len = 2;
        return;
    }
    memcpy(rdata + 2, job->data, job->done);
    *rdata_len = 2 + job->done;
}

static bool ours(lmc_data_t *mc, const msg_t *msg) {
    return serving && mc == fru_mc && msg->len >= 1 && msg->data[0] == FRU_DEVICE;
}

static struct fru_job *new_job(unsigned offset, unsigned count, bool write) {
    struct fru_job *job = calloc(1, sizeof *job);
    if (job == NULL) return NULL;
    job->reply.work.lane = WORK_LANE_I2C + fru.bus;
    job->reply.work.run = fru_run;
    job->reply.answer = fru_answer;
    job->offset = offset;
    job->count = count;
    job->write = write;
    return job;
}

/* Read FRU Data: device, offset (2 bytes, low first), count. */
static void read_fru_data(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len, void *cb_data) {
    (void)cb_data;
    if (!ours(mc, msg)) {
        handler_ipmi_sim(NETFN_STORAGE, mc, msg, rdata, rdata_len);
        return;
    }
    if (msg->len != 4) {
        answer_now(rdata, rdata_len, IPMI_REQUEST_DATA_LENGTH_INVALID_CC);
        return;
    }
    const unsigned offset = msg->data[1] | msg->data[2] << 8;
    unsigned count = msg->data[3];
    if (offset >= fru.size) {
        answer_now(rdata, rdata_len, IPMI_PARAMETER_OUT_OF_RANGE_CC);
        return;
    }
    if (count > fru.size - offset) count = fru.size - offset;
    if (count > MAX_READ) {
        answer_now(rdata, rdata_len, IPMI_CANNOT_RETURN_REQ_LENGTH_CC);
        return;
    }
    struct fru_job *job = new_job(offset, count, false);
    if (job == NULL) {
        answer_now(rdata, rdata_len, IPMI_OUT_OF_SPACE_CC);
        return;
    }
    reply_later(&job->reply, mc, msg, rdata, rdata_len);
}

/* Write FRU Data: device, offset (2 bytes, low first), the bytes. */
static void write_fru_data(lmc_data_t *mc, msg_t *msg, unsigned char *rdata, unsigned int *rdata_len,
                           void *cb_data) {
    (void)cb_data;
    if (!ours(mc, msg)) {
        handler_ipmi_sim(NETFN_STORAGE, mc, msg, rdata, rdata_len);
        return;
    }
    bool in_band = false;
    if (privilege_of(mc, msg, &in_band) < PRIVILEGE_ADMIN) {
        answer_now(rdata, rdata_len, IPMI_INSUFFICIENT_PRIVILEGE_CC);
        return;
    }
    if (msg->len < 3 || msg->len - 3 > MAX_WRITE) {
        answer_now(rdata, rdata_len, IPMI_REQUEST_DATA_LENGTH_INVALID_CC);
        return;
    }
    const unsigned offset = msg->data[1] | msg->data[2] << 8, count = msg->len - 3;
    if (offset >= fru.size) {
        answer_now(rdata, rdata_len, IPMI_PARAMETER_OUT_OF_RANGE_CC);
        return;
    }
    if (count > fru.size - offset) {
        answer_now(rdata, rdata_len, IPMI_REQUESTED_DATA_LENGTH_EXCEEDED_CC);
        return;
    }
    struct fru_job *job = new_job(offset, count, true);
    if (job == NULL) {
        answer_now(rdata, rdata_len, IPMI_OUT_OF_SPACE_CC);
        return;
    }
    memcpy(job->data, msg->data + 3, count);
    reply_later(&job->reply, mc, msg, rdata, rdata_len);
}

/* ipmi_sim's own reads and writes of the device, which would wait for the
 * EEPROM on its loop (its emulator command mc_dump_fru_data): refused. */
static int fru_io(void *cb_data, enum fru_io_cb_op op, unsigned char *data, unsigned int offset,
                  unsigned int length) {
    (void)cb_data;
    (void)op;
    (void)data;
    (void)offset;
    (void)length;
    return EAGAIN;
}

int fru_init(lmc_data_t *mc, const struct fru_options *options) {
    fru = *options;
    fru_mc = mc;
    if (!fru.bus_given) return 0;
    int error = handler_replace(NETFN_STORAGE, IPMI_READ_FRU_DATA_CMD, read_fru_data);
    if (error == 0) error = handler_replace(NETFN_STORAGE, IPMI_WRITE_FRU_DATA_CMD, write_fru_data);
    return error;
}

int fru_add_device(void) {
    if (!fru.bus_given) return 0;
    /* ipmi_sim frees the data of a device it replaces: the callback's own
     * is allocated, so that it may. */
    void *token = malloc(1);
    if (token == NULL) return ENOMEM;
    const int error = ipmi_mc_add_fru_data(fru_mc, FRU_DEVICE, fru.size, fru_io, token);
    if (error != 0) {
        free(token);
        return error;
    }
    serving = true;
    return 0;
}
