/* Recording definitions of the 17 driver functions, in plain C. */
#include "host_drivers.h"

#include <string.h>

#include "fan_driver.h"
#include "gpio_driver.h"
#include "i2c_driver.h"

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

/* Logs a call; further details go into the returned entry. */
static struct driver_call *log_call(const char *function, int nargs, int32_t a0, int32_t a1,
                                    int32_t a2) {
    static struct driver_call overflow;
    struct driver_call *call = host_call_count < HOST_MAX_CALLS ? &host_calls[host_call_count]
                                                                : &overflow;
    ++host_call_count;
    memset(call, 0, sizeof *call);
    call->function = function;
    call->nargs = nargs;
    call->args[0] = a0;
    call->args[1] = a1;
    call->args[2] = a2;
    return call;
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

/* ---- I2C ---------------------------------------------------------------- */

int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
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

int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                         int32_t write_len) {
    struct driver_call *call = log_call("i2c_master_write", 2, addr, write_len, 0);
    copy_path(call, path);
    copy_bytes(call, write_buf, write_len);
    return next_answer("i2c_master_write").result;
}

/* ---- GPIO --------------------------------------------------------------- */

#define GPIO_DRIVER_FUNCTION(name)                              \
    int32_t name(uint32_t pin) {                                \
        log_call(#name, 1, (int32_t)pin, 0, 0);                 \
        return next_answer(#name).result;                       \
    }

GPIO_DRIVER_FUNCTION(get_gpio_dir)
GPIO_DRIVER_FUNCTION(get_gpio_pol)
GPIO_DRIVER_FUNCTION(get_gpio_data)
GPIO_DRIVER_FUNCTION(set_gpio_dir_output)
GPIO_DRIVER_FUNCTION(set_gpio_dir_input)
GPIO_DRIVER_FUNCTION(set_gpio_pol_high)
GPIO_DRIVER_FUNCTION(set_gpio_pol_low)
GPIO_DRIVER_FUNCTION(set_gpio_data_high)
GPIO_DRIVER_FUNCTION(set_gpio_data_low)

/* ---- Fan ---------------------------------------------------------------- */

int32_t set_fan_connect(int32_t fan, int32_t connect_a, int32_t connect_b) {
    log_call("set_fan_connect", 3, fan, connect_a, connect_b);
    return next_answer("set_fan_connect").result;
}

int32_t enable_fan_control(int32_t fan) {
    log_call("enable_fan_control", 1, fan, 0, 0);
    return next_answer("enable_fan_control").result;
}

int32_t enable_fan_status_read(int32_t fan) {
    log_call("enable_fan_status_read", 1, fan, 0, 0);
    return next_answer("enable_fan_status_read").result;
}

int32_t get_fan_speed(int32_t fan, int32_t *speed) {
    /* The second argument logged is the value the speed held on entry. */
    struct driver_call *call = log_call("get_fan_speed", 2, fan, *speed, 0);
    struct driver_answer answer = next_answer("get_fan_speed");
    call->buffer = speed;
    if (answer.writes_value) *speed = answer.value;
    return answer.result;
}

int32_t set_fan_speed(int32_t fan, int32_t speed) {
    log_call("set_fan_speed", 2, fan, speed, 0);
    return next_answer("set_fan_speed").result;
}

/* ---- PECI --------------------------------------------------------------- */

int32_t issue_peci_cmd(uint8_t *peci_cmd_block) {
    struct driver_call *call = log_call("issue_peci_cmd", 0, 0, 0, 0);
    struct driver_answer answer = next_answer("issue_peci_cmd");
    int i;
    copy_bytes(call, peci_cmd_block, PECI_CMD_BLOCK_SIZE);
    call->buffer = peci_cmd_block;
    for (i = 0; i < answer.nbytes && answer.offset + i < PECI_CMD_BLOCK_SIZE; ++i)
        peci_cmd_block[answer.offset + i] = answer.bytes[i];
    return answer.result;
}
