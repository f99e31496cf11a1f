/*
 * libvesmora: hardware access for BMC host firmware.
 *
 * Conventions shared by every operation:
 *  - The host owns each hw_request and the buffers its read_buf and write_buf
 *    point to. An operation uses them only for the duration of one call and
 *    keeps no reference afterwards. Nothing is allocated on the heap.
 *  - Every operation returns 0 on success and -1 on failure; a driver
 *    library's own result value is never passed on.
 *  - On failure the operation writes a status code (HW_STATUS_*) into
 *    `status`. A successful operation never writes `status`: a stale code
 *    from an earlier failure stays where the host left it.
 *  - Nothing is validated: pointers, counts, bus numbers, addresses, pins,
 *    fan numbers and speeds reach the driver libraries exactly as the host
 *    set them. The host provides buffers with the room each operation states.
 *  - Driver results are judged by sign for the I2C driver (negative fails)
 *    and by the one value -1 for the GPIO, fan and PECI drivers (any other
 *    value, other negative values included, succeeds).
 *  - Besides `status`, a failing operation leaves behind what it wrote before
 *    the failed driver call (noted per operation below). Nothing is retried
 *    and nothing is undone.
 *
 * The driver libraries (I2C, GPIO, fan, PECI) are not dependencies of this
 * library: their functions are bound by name from the libraries that the
 * host process has already loaded.
 */
#ifndef VESMORA_H
#define VESMORA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * The request record. Its byte offsets (in the comments) are the binary
 * interface on the 32-bit target: little-endian, 32-bit words and pointers.
 * The reserved gaps are never read or written by this library.
 */
typedef struct hw_request {
    int32_t status;          /*   0 out: status code, written on failure only */
    int32_t function;        /*   4 in:  GPIO operation selector (GPIO_FUNC_*) */
    uint8_t *read_buf;       /*   8 in:  where result bytes go */
    int32_t read_len;        /*  12 in/out: raw I2C read count; set to 1 by
                                         gpio_read, mmap_read, adc_read */
    uint8_t *write_buf;      /*  16 in:  input bytes */
    int32_t write_len;       /*  20 in:  raw I2C write count */
    uint8_t reserved_24[20]; /*  24 .. 43 not interpreted */
    uint8_t i2c_bus;         /*  44 in:  I2C bus number */
    uint8_t i2c_addr;        /*  45 in:  slave address, 8-bit form (7-bit << 1) */
    uint8_t i2c_reg;         /*  46 in:  register offset */
    uint8_t reserved_47;     /*  47 not interpreted */
    uint8_t gpio_pin;        /*  48 in:  GPIO pin number */
    uint8_t gpio_dir;        /*  49 out: copy of the direction read or set */
    uint8_t gpio_pol;        /*  50 out: copy of the polarity set */
    uint8_t reserved_51[17]; /*  51 .. 67 not interpreted */
    int32_t fan_connect_a;   /*  68 in:  first connection argument */
    int32_t fan_connect_b;   /*  72 in:  second connection argument */
    int32_t fan_num;         /*  76 in:  fan number */
    int32_t fan_speed;       /*  80 in:  speed to set */
    uint8_t peci_req0;       /*  84 in:  PECI command block byte 1 */
    uint8_t peci_req1;       /*  85 in:  PECI command block byte 2 */
    uint8_t peci_req2;       /*  86 in:  PECI command block byte 3 */
    uint8_t reserved_87[19]; /*  87 .. 105 not interpreted */
    uint8_t peci_reply_len;  /* 106 in:  PECI command block byte 23 */
} hw_request;

/* The smallest record the host may pass: bytes 0 to 106. */
#define HW_REQUEST_MIN_SIZE 107

/* Status codes written to `status`. No other value is ever written. */
#define HW_STATUS_FAILED 1        /* the driver call behind the operation failed */
#define HW_STATUS_WRITE_FAILED 2  /* the driver call of a write operation failed */
#define HW_STATUS_I2C_DISABLED 11 /* EnDisI2CBusFlag is zero; no driver call made */

/* GPIO function codes in `function`, compared as whole 32-bit words. Any
 * other value selects the pin's data level. */
#define GPIO_FUNC_SET_DIR 4 /* gpio_write: direction */
#define GPIO_FUNC_GET_DIR 5 /* gpio_read:  direction */
#define GPIO_FUNC_SET_POL 6 /* gpio_write: polarity */
#define GPIO_FUNC_GET_POL 7 /* gpio_read:  polarity */

/* ---- I2C ----------------------------------------------------------------
 * The family may be called from several threads at once: each driver call
 * receives a path of its own, and transfers on different buses never wait
 * for each other.
 */

/*
 * I2C access gate. Zero when the library is loaded: every I2C operation is
 * then refused with HW_STATUS_I2C_DISABLED and makes no driver call. Any
 * nonzero value enables. Each operation reads it once, at its start. A host
 * that writes it while other threads call the library should write it
 * atomically: __atomic_store_n(&EnDisI2CBusFlag, 1, __ATOMIC_RELAXED).
 */
extern int32_t EnDisI2CBusFlag;

/*
 * Formats "/dev/i2c%d" of `bus` into the library's one path buffer and
 * returns it; the same pointer on every call. The next path formed by
 * anybody, the I2C operations included, replaces its content.
 */
char *get_i2c_bus_name(int32_t bus);

/*
 * Reads one register: writes the byte i2c_reg to slave i2c_addr >> 1 on bus
 * i2c_bus and reads one byte into read_buf[0] (i2c_writeread, counts 1 and
 * 1; read_len is not read). read_buf needs room for one byte.
 * Writes: read_buf[0] (by the driver). Status: 11, or 1 if the driver fails.
 */
int32_t i2c_read_reg(hw_request *req);

/*
 * Writes one register. Rewrites write_buf in place before the driver call:
 * write_buf[0] (the data byte) moves to write_buf[1] and i2c_reg goes to
 * write_buf[0]; then the two bytes go to slave i2c_addr >> 1 on bus i2c_bus
 * (i2c_master_write, count 2). The rewrite stays, also on failure.
 * write_buf needs two writable bytes.
 * Writes: write_buf[0..1]. Status: 11, or 2 if the driver fails.
 */
int32_t i2c_write_reg(hw_request *req);

/*
 * Raw transfer to slave i2c_addr >> 1 on bus i2c_bus. read_len nonzero
 * (negative included): write write_len bytes of write_buf, then read
 * read_len bytes into read_buf (i2c_writeread). read_len zero: write only
 * (i2c_master_write). Both counts reach the driver unchanged; read_len is
 * not rewritten. Writes: read_buf (by the driver).
 * Status: 11, or 1 if the driver fails (a write-only transfer included).
 * (i2c_writeread is the I2C driver's function of nearly the same name; both
 * names are fixed by the binary interface.)
 */
int32_t i2c_write_read(hw_request *req);

/* ---- GPIO --------------------------------------------------------------- */

/*
 * Reads the property of pin gpio_pin that `function` selects: 5 the
 * direction, 7 the polarity, any other value the data level. On success
 * read_buf[0] receives the low byte of the driver's answer, then read_len
 * becomes 1. With function 5 gpio_dir receives that low byte right after
 * the driver call, also when it fails (leaving 255). gpio_pol is never
 * written. read_buf needs room for one byte.
 * Writes: gpio_dir (function 5), read_buf[0] and read_len (success).
 * Status: 1 if the driver answers -1.
 */
int32_t gpio_read(hw_request *req);

/*
 * Sets the property of pin gpio_pin that `function` selects from the input
 * byte write_buf[0] (read for every function; nonzero: output, high polarity
 * or high level; zero: input, low polarity or low level). With function 4
 * the input byte is copied to gpio_dir, with 6 to gpio_pol, before the
 * driver call; the copy stays on failure. Any other function sets the level
 * and writes no field. write_buf needs one readable byte.
 * Writes: gpio_dir (function 4) or gpio_pol (function 6).
 * Status: 2 if the driver answers -1.
 */
int32_t gpio_write(hw_request *req);

/* ---- Fan ---------------------------------------------------------------- */

/*
 * Connect sequence for fan fan_num: set_fan_connect(fan_num, fan_connect_a,
 * fan_connect_b), enable_fan_control, enable_fan_status_read; stops at the
 * first that answers -1. A failed status-read step prints the line
 * "EnableStatusRead returned -1" to standard output.
 * Writes: nothing but status. Status: 1.
 * (set_fan_connect is the fan driver's function of nearly the same name;
 * both names are fixed by the binary interface.)
 */
int32_t fan_set_connect(hw_request *req);

/*
 * Reads the speed of fan fan_num into read_buf[0..1], low byte first (bits
 * 16 and above dropped). The two bytes are written whatever the driver
 * answers: 0, 0 if it failed without reporting a value. A failure prints the
 * line "GetFanSpeed returned -1" to standard output. read_buf needs room
 * for two bytes. Writes: read_buf[0..1]. Status: 1.
 */
int32_t fan_speed_read(hw_request *req);

/*
 * Sets the speed of fan fan_num to fan_speed, unchanged.
 * Writes: nothing but status. Status: 1.
 */
int32_t fan_speed_set(hw_request *req);

/* ---- PECI --------------------------------------------------------------- */

/*
 * PECI temperature read. Builds a zeroed 48-byte command block with
 * peci_req0..2 in bytes 1 to 3 and peci_reply_len in byte 23, and issues it.
 * On success the reply count n is taken from byte 23 as the driver left it,
 * and n - 1 reply bytes (none for n of 0 or 1, at most the 23 bytes of the
 * reply area) are copied from block byte 25 on to read_buf. read_len is
 * neither read nor written. read_buf needs room for n - 1 bytes, 23 at most.
 * Writes: read_buf[0 .. n-2] (success). Status: 1.
 */
int32_t peci_read_temp(hw_request *req);

/* ---- Memory map and ADC: fixed results, no hardware, never fail --------- */

/* read_buf[0] becomes 0, then read_len becomes 1. Returns 0. */
int32_t mmap_read(hw_request *req);

/* Does nothing: the record is not looked at. Returns 0. */
int32_t mmap_write(hw_request *req);

/* read_buf[0] becomes 0, then read_len becomes 1. Returns 0. */
int32_t adc_read(hw_request *req);

/* ---- Layout checks on the 32-bit target --------------------------------- */

#if defined(__cplusplus)
#define VESMORA_LAYOUT_CHECK(name, cond) static_assert(cond, #name)
#elif defined(__STDC_VERSION__) && __STDC_VERSION__ >= 201112L
#define VESMORA_LAYOUT_CHECK(name, cond) _Static_assert(cond, #name)
#else
#define VESMORA_LAYOUT_CHECK(name, cond) \
    typedef char vesmora_layout_check_##name[(cond) ? 1 : -1]
#endif

#if UINTPTR_MAX == 0xFFFFFFFFu
VESMORA_LAYOUT_CHECK(status, offsetof(hw_request, status) == 0);
VESMORA_LAYOUT_CHECK(function, offsetof(hw_request, function) == 4);
VESMORA_LAYOUT_CHECK(read_buf, offsetof(hw_request, read_buf) == 8);
VESMORA_LAYOUT_CHECK(read_len, offsetof(hw_request, read_len) == 12);
VESMORA_LAYOUT_CHECK(write_buf, offsetof(hw_request, write_buf) == 16);
VESMORA_LAYOUT_CHECK(write_len, offsetof(hw_request, write_len) == 20);
VESMORA_LAYOUT_CHECK(reserved_24, offsetof(hw_request, reserved_24) == 24);
VESMORA_LAYOUT_CHECK(i2c_bus, offsetof(hw_request, i2c_bus) == 44);
VESMORA_LAYOUT_CHECK(i2c_addr, offsetof(hw_request, i2c_addr) == 45);
VESMORA_LAYOUT_CHECK(i2c_reg, offsetof(hw_request, i2c_reg) == 46);
VESMORA_LAYOUT_CHECK(reserved_47, offsetof(hw_request, reserved_47) == 47);
VESMORA_LAYOUT_CHECK(gpio_pin, offsetof(hw_request, gpio_pin) == 48);
VESMORA_LAYOUT_CHECK(gpio_dir, offsetof(hw_request, gpio_dir) == 49);
VESMORA_LAYOUT_CHECK(gpio_pol, offsetof(hw_request, gpio_pol) == 50);
VESMORA_LAYOUT_CHECK(reserved_51, offsetof(hw_request, reserved_51) == 51);
VESMORA_LAYOUT_CHECK(fan_connect_a, offsetof(hw_request, fan_connect_a) == 68);
VESMORA_LAYOUT_CHECK(fan_connect_b, offsetof(hw_request, fan_connect_b) == 72);
VESMORA_LAYOUT_CHECK(fan_num, offsetof(hw_request, fan_num) == 76);
VESMORA_LAYOUT_CHECK(fan_speed, offsetof(hw_request, fan_speed) == 80);
VESMORA_LAYOUT_CHECK(peci_req0, offsetof(hw_request, peci_req0) == 84);
VESMORA_LAYOUT_CHECK(peci_req1, offsetof(hw_request, peci_req1) == 85);
VESMORA_LAYOUT_CHECK(peci_req2, offsetof(hw_request, peci_req2) == 86);
VESMORA_LAYOUT_CHECK(reserved_87, offsetof(hw_request, reserved_87) == 87);
VESMORA_LAYOUT_CHECK(peci_reply_len, offsetof(hw_request, peci_reply_len) == 106);
VESMORA_LAYOUT_CHECK(min_size, sizeof(hw_request) >= HW_REQUEST_MIN_SIZE);
VESMORA_LAYOUT_CHECK(flag_size, sizeof(EnDisI2CBusFlag) == 4);
#endif

#ifdef __cplusplus
}
#endif

#endif /* VESMORA_H */
