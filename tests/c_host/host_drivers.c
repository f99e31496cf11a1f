/* Recording definitions of the driver functions of the driver list, in plain C. */
#include "host_drivers.h"

#include <stdarg.h>
#include <string.h>

#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"
#include "peci_driver.h"

struct driver_call host_calls[HOST_MAX_CALLS];
int host_call_count;

static struct driver_answer answers[HOST_MAX_ANSWERS];
static int answers_used[HOST_MAX_ANSWERS];
static int answer_count;

void host_drivers_reset(void) {
    memset(host_calls, 0, sizeof host_calls);
    host_call_count = 0;
    memset(answers, 0, sizeof answers);
    memset(answers_used, 0, sizeof answers_used);
    answer_count = 0;
}

void host_answer(struct driver_answer answer) {
    if (answer_count < HOST_MAX_ANSWERS) answers[answer_count++] = answer;
}

void host_answer_result(const char *function, int32_t result) {
    struct driver_answer answer = {0};
    answer.function = function;
    answer.result = result;
    host_answer(answer);
}

/* The first unused answer programmed for `function`, or the default: 0. */
static struct driver_answer next_answer(const char *function) {
    static const struct driver_answer none = {0};
    int i;
    for (i = 0; i < answer_count; ++i) {
        if (!answers_used[i] && strcmp(answers[i].function, function) == 0) {
            answers_used[i] = 1;
            return answers[i];
        }
    }
    return none;
}

#define HOST_DRIVER_NAME(library, return_type, name, parameters, arguments, shape) #name,
const char *const host_driver_names[] = {VESMORA_DRIVER_FUNCTIONS(HOST_DRIVER_NAME)};
#undef HOST_DRIVER_NAME
const int host_driver_count = (int)(sizeof host_driver_names / sizeof host_driver_names[0]);
long host_calls_per_driver[sizeof host_driver_names / sizeof host_driver_names[0]];

static void count_call(const char *function) {
    int i;
    for (i = 0; i < host_driver_count; ++i)
        if (strcmp(host_driver_names[i], function) == 0) ++host_calls_per_driver[i];
}

/* Logs a call; further details go into the returned entry. */
static struct driver_call *log_call(const char *function, int nargs, int32_t a0, int32_t a1,
                                    int32_t a2) {
    static struct driver_call overflow;
    struct driver_call *call = host_call_count < HOST_MAX_CALLS ? &host_calls[host_call_count]
                                                                : &overflow;
    ++host_call_count;
    count_call(function);
    memset(call, 0, sizeof *call);
    call->function = function;
    call->nargs = nargs;
    call->args[0] = a0;
    call->args[1] = a1;
    call->args[2] = a2;
    return call;
}

/* A call whose arguments are all numbers: logged with up to three of them
 * (the numbers are int32_t or uint32_t, so int through the ellipsis). */
static int32_t record_numbers(const char *function, int nargs, ...) {
    int32_t args[3] = {0, 0, 0};
    va_list ap;
    int i;
    va_start(ap, nargs);
    for (i = 0; i < nargs && i < 3; ++i) args[i] = (int32_t)va_arg(ap, int);
    va_end(ap);
    log_call(function, nargs, args[0], args[1], args[2]);
    return next_answer(function).result;
}

static void copy_bytes(struct driver_call *call, const uint8_t *bytes, int32_t count) {
    if (bytes == NULL || count <= 0) return;
    if (count > (int32_t)sizeof call->bytes) count = (int32_t)sizeof call->bytes;
    memcpy(call->bytes, bytes, (size_t)count);
    call->nbytes = count;
}

static void copy_path(struct driver_call *call, const char *path) {
    if (path == NULL) return;
    strncpy(call->path, path, sizeof call->path - 1);
}

/* ---- The driver functions that take buffers, by hand ---------------------- */

/* I2C */

static int32_t by_hand_i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                                     uint8_t *read_buf, int32_t write_len, int32_t read_len) {
    struct driver_call *call = log_call("i2c_writeread", 3, addr, write_len, read_len);
    struct driver_answer answer = next_answer("i2c_writeread");
    copy_path(call, path);
    copy_bytes(call, write_buf, write_len);
    call->buffer = read_buf;
    if (answer.bytes != NULL && read_len > 0) {
        int n = answer.nbytes < read_len ? answer.nbytes : read_len;
        memcpy(read_buf, answer.bytes, (size_t)n);
    }
    return answer.result;
}

static int32_t by_hand_i2c_master_write(const char *path, int32_t addr,
                                        const uint8_t *write_buf, int32_t write_len) {
    struct driver_call *call = log_call("i2c_master_write", 2, addr, write_len, 0);
    copy_path(call, path);
    copy_bytes(call, write_buf, write_len);
    return next_answer("i2c_master_write").result;
}

/* Fan */

static int32_t by_hand_get_fan_speed(int32_t fan, int32_t *speed) {
    /* The second argument logged is the value the speed held on entry. */
    struct driver_call *call = log_call("get_fan_speed", 2, fan, *speed, 0);
    struct driver_answer answer = next_answer("get_fan_speed");
    call->buffer = speed;
    if (answer.writes_value) *speed = answer.value;
    return answer.result;
}

/* PECI */

static int32_t by_hand_issue_peci_cmd(uint8_t *peci_cmd_block) {
    struct driver_call *call = log_call("issue_peci_cmd", 0, 0, 0, 0);
    struct driver_answer answer = next_answer("issue_peci_cmd");
    int i;
    copy_bytes(call, peci_cmd_block, PECI_CMD_BLOCK_SIZE);
    call->buffer = peci_cmd_block;
    for (i = 0; i < answer.nbytes && answer.offset + i < PECI_CMD_BLOCK_SIZE; ++i)
        peci_cmd_block[answer.offset + i] = answer.bytes[i];
    return answer.result;
}

/* ---- The exported driver functions ---------------------------------------
 * One for each entry of the driver list: a function of numbers only is
 * recorded as it is; one that takes buffers goes to its by_hand_ function
 * above (a new one without it is an implicit declaration, an error). */

#define HOST_NARGS(...) HOST_NARGS_(__VA_ARGS__, 6, 5, 4, 3, 2, 1, 0)
#define HOST_NARGS_(a1, a2, a3, a4, a5, a6, n, ...) n
#define HOST_DEFINE_numbers(return_type, name, parameters, arguments)                    \
    return_type name parameters {                                                       \
        return record_numbers(#name, HOST_NARGS arguments, VESMORA_DRIVER_ARGS arguments); \
    }
#define HOST_DEFINE_buffers(return_type, name, parameters, arguments) \
    return_type name parameters { return by_hand_##name arguments; }
#define HOST_DEFINE(library, return_type, name, parameters, arguments, shape) \
    HOST_DEFINE_##shape(return_type, name, parameters, arguments)
VESMORA_DRIVER_FUNCTIONS(HOST_DEFINE)
