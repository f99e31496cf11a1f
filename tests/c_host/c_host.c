/*
 * A host firmware written in plain C99. It is linked against libvesmora as a
 * non-PIE executable, defines the driver functions itself (host_drivers.c), writes
 * EnDisI2CBusFlag directly (so its link holds the flag in a copy relocation
 * and the library must use the host's copy), and checks each family's
 * behaviour as the host sees it: results, status codes, the record fields
 * and buffers, the arguments the drivers receive, and the fan messages.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "export_list.h"
#include "host_drivers.h"
#include "vesmora.h"

/* ---- Checks ------------------------------------------------------------- */

static int failures;
/* Printed in brackets with each failed check, so one line in a loop over a table still tells which
   case broke. Only the pointer is kept, so names must outlive the case; the tests pass string
   literals and static tables. */
static const char *current_case = "";

/* A mismatch is counted and printed, and the test goes on, so one run reports every failed check.
   The final count decides the exit status in main. */
static void check_int(long actual, long expected, const char *what, int line) {
    if (actual == expected) return;
    ++failures;
    printf("c_host.c:%d: [%s] %s is %ld, expected %ld\n", line, current_case, what, actual,
           expected);
}

/* A null actual is replaced before strcmp and printf see it, so a missing path or function name
   becomes an ordinary mismatch. The expected string has no such guard and must not be null. */
static void check_str(const char *actual, const char *expected, const char *what, int line) {
    if (actual == NULL) actual = "(no call)";
    if (strcmp(actual, expected) == 0) return;
    ++failures;
    printf("c_host.c:%d: [%s] %s is \"%s\", expected \"%s\"\n", line, current_case, what, actual,
           expected);
}

/* These have to be macros: #actual puts the checked expression's own text in the message and
   __LINE__ gives the line of the check. The expression is evaluated once, so a call to an
   operation may stand directly inside a check. */
#define CHECK_INT(actual, expected) check_int((long)(actual), (long)(expected), #actual, __LINE__)
#define CHECK_STR(actual, expected) check_str((actual), (expected), #actual, __LINE__)
#define CHECK(cond) check_int((cond) ? 1 : 0, 1, #cond, __LINE__)

/* ---- Fixture ------------------------------------------------------------ */

/* A stale status code from an earlier failure, which success must keep. */
#define STALE_STATUS 99
/* The two fills are nonzero and differ, so an untouched byte can be told from a zero that was
   written and from a byte copied out of the other buffer. */
#define READ_FILL 0xEE
#define WRITE_FILL 0xDD

/* The record and both buffers share one object, so a single memcmp can cover them all. The record
   points into its own fixture: a copy of the struct still refers to the buffers of the original. */
struct fixture {
    hw_request req;
    uint8_t read_buf[32];
    uint8_t write_buf[32];
};

static void fixture_init(struct fixture *f, const char *name) {
    current_case = name;
    memset(f, 0, sizeof *f);
    memset(f->read_buf, READ_FILL, sizeof f->read_buf);
    memset(f->write_buf, WRITE_FILL, sizeof f->write_buf);
    f->req.status = STALE_STATUS;
    f->req.read_buf = f->read_buf;
    f->req.write_buf = f->write_buf;
    host_drivers_reset();
}

/* Runs `op` with standard output going to a file, and returns what it wrote. */
static int32_t run_capturing_stdout(int32_t (*op)(hw_request *), hw_request *req, char *out,
                                    size_t size) {
    FILE *capture = tmpfile();
    int saved;
    int32_t result;
    size_t n;
    /* Without a capture file the operation still runs, so its result and status can be checked.
       The text comes back empty and the failure is counted. */
    if (capture == NULL) {
        ++failures;
        printf("c_host.c: [%s] cannot create a file for standard output\n", current_case);
        out[0] = '\0';
        return op(req);
    }
    /* Text still buffered from earlier would otherwise be flushed into the capture file and be
       taken for output of the operation. */
    fflush(stdout);
    /* The switch is made on the descriptor, not on the FILE, so whatever the library prints
       through the shared stdout goes the same way. The duplicate keeps the real output for the way
       back. */
    saved = dup(STDOUT_FILENO);
    dup2(fileno(capture), STDOUT_FILENO);
    result = op(req);
    /* This flush must come before the descriptor is restored. Otherwise the message would still
       sit in the buffer, reach the real output later and be missing from the capture. */
    fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    /* Descriptors made by dup2 share one file offset, which the writes have left at the end, so
       reading without the rewind would find nothing. */
    rewind(capture);
    /* One byte is held back for the terminator, so size must be at least 1. Longer output is cut,
       which is no concern for the one-line fan messages in 128 bytes. */
    n = fread(out, 1, size - 1, capture);
    out[n] = '\0';
    fclose(capture);
    return result;
}

/* ---- I2C ---------------------------------------------------------------- */

static void test_i2c_gate(void) {
    /* The two arrays run in parallel: names[i] labels ops[i]. */
    static int32_t (*const ops[])(hw_request *) = {i2c_read_reg, i2c_write_reg, i2c_write_read};
    static const char *const names[] = {"i2c_read_reg", "i2c_write_reg", "i2c_write_read"};
    struct fixture f;
    const char *path;
    size_t i;

    /* Zero on loading: the host has not switched I2C on yet. */
    CHECK_INT(EnDisI2CBusFlag, 0);
    /* The returned pointer shows a buffer that the next formatted name overwrites. The records
       below ask for bus 0, so if a refused operation built its path before testing the flag, this
       string would turn into "/dev/i2c0". */
    path = get_i2c_bus_name(7);
    for (i = 0; i < sizeof ops / sizeof ops[0]; ++i) {
        fixture_init(&f, names[i]);
        /* An i2c_write_reg that runs shifts the data byte up and puts the register number in
           front, which would leave 0x00, 0x5A here. Finding 0x5A, 0x00 afterwards shows that the
           refusal comes before the shift. */
        f.write_buf[0] = 0x5A;
        f.write_buf[1] = 0x00;
        f.req.read_len = 1;
        CHECK_INT(ops[i](&f.req), -1);
        CHECK_INT(f.req.status, HW_STATUS_I2C_DISABLED);
        CHECK_INT(host_call_count, 0);
        CHECK_INT(f.write_buf[0], 0x5A);
        CHECK_INT(f.write_buf[1], 0x00);
        CHECK_STR(path, "/dev/i2c7");
    }

    /* The host's writes of its own copy of the flag switch the library. */
    fixture_init(&f, "flag 256");
    EnDisI2CBusFlag = 256; /* nonzero although the low byte is zero */
    CHECK_INT(i2c_read_reg(&f.req), 0);
    CHECK_INT(host_call_count, 1);
    fixture_init(&f, "flag back to 0");
    EnDisI2CBusFlag = 0;
    CHECK_INT(i2c_read_reg(&f.req), -1);
    CHECK_INT(f.req.status, HW_STATUS_I2C_DISABLED);
    CHECK_INT(host_call_count, 0);
    /* The later I2C tests need the flag on and do not set it themselves, so this test must end
       with it nonzero. */
    EnDisI2CBusFlag = 1;
}

/* The driver gets the 7-bit address, the record's byte shifted right by one: 0xA0 and 0xA1 both
   give 0x50, and 0xFF gives 0x7F. The bus values include both ends of the byte, so the longest
   path a record can ask for is formed as well. */
static void test_i2c_paths_and_addresses(void) {
    static const struct {
        uint8_t bus, addr;
        const char *path;
        int32_t slave;
    } cases[] = {
        {0, 0xA0, "/dev/i2c0", 0x50},
        {3, 0xA1, "/dev/i2c3", 0x50}, /* bit 0 of the 8-bit form is dropped */
        {255, 0xFF, "/dev/i2c255", 0x7F},
    };
    struct fixture f;
    char *first;
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fixture_init(&f, cases[i].path);
        f.req.i2c_bus = cases[i].bus;
        f.req.i2c_addr = cases[i].addr;
        CHECK_INT(i2c_read_reg(&f.req), 0);
        CHECK_STR(host_calls[0].path, cases[i].path);
        CHECK_INT(host_calls[0].args[0], cases[i].slave);
    }
    current_case = "get_i2c_bus_name";
    /* Called directly, the function takes a signed number, so -1 gives a minus sign in the path,
       which no record can do with its unsigned bus byte. */
    first = get_i2c_bus_name(-1);
    CHECK_STR(first, "/dev/i2c-1");
    /* Both calls return the same buffer, and the first pointer now shows the second name. A caller
       that needs a path beyond the next call has to copy it. */
    CHECK(get_i2c_bus_name(12) == first);
    CHECK_STR(first, "/dev/i2c12");
}

/* Any negative driver result fails a register read: -2 gives -1 and status 1 just as -1 does,
   while 5 is a success. The GPIO, fan and PECI operations differ, failing on exactly -1. */
static void test_i2c_read_reg(void) {
    static const uint8_t reply[] = {0x42};
    static const struct {
        int32_t driver, result, status;
    } cases[] = {{0, 0, STALE_STATUS}, {5, 0, STALE_STATUS}, {-1, -1, 1}, {-2, -1, 1}};
    struct fixture f;
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        struct driver_answer answer = {"i2c_writeread", 0, reply, 1, 0, 0, 0};
        fixture_init(&f, "i2c_read_reg");
        answer.result = cases[i].driver;
        host_answer(answer);
        f.req.i2c_reg = 0x10;
        f.req.read_len = 16; /* not read: one byte whatever it holds */
        CHECK_INT(i2c_read_reg(&f.req), cases[i].result);
        CHECK_INT(f.req.status, cases[i].status);
        CHECK_INT(host_call_count, 1);
        CHECK_STR(host_calls[0].function, "i2c_writeread");
        CHECK_INT(host_calls[0].nbytes, 1);
        CHECK_INT(host_calls[0].bytes[0], 0x10);
        CHECK_INT(host_calls[0].args[1], 1); /* write count */
        CHECK_INT(host_calls[0].args[2], 1); /* read count */
        CHECK(host_calls[0].buffer == f.read_buf);
        CHECK_INT(f.read_buf[0], 0x42);
        CHECK_INT(f.read_buf[1], READ_FILL);
        CHECK_INT(f.req.read_len, 16);
    }
}

/* The register number and the data byte go out as one two-byte write, assembled inside the host's
   write_buf. The old write_buf[0] moves to index 1 and the register takes index 0, so 0x5A, 0x00
   becomes 0x10, 0x5A, and index 2 stays as filled. */
static void test_i2c_write_reg(void) {
    struct fixture f;
    fixture_init(&f, "i2c_write_reg");
    f.req.i2c_reg = 0x10;
    f.write_buf[0] = 0x5A;
    f.write_buf[1] = 0x00;
    CHECK_INT(i2c_write_reg(&f.req), 0);
    CHECK_INT(f.req.status, STALE_STATUS);
    CHECK_STR(host_calls[0].function, "i2c_master_write");
    CHECK_INT(host_calls[0].args[1], 2);
    CHECK_INT(host_calls[0].bytes[0], 0x10);
    CHECK_INT(host_calls[0].bytes[1], 0x5A);
    /* Rewritten in place: the next call without a fresh data byte sends 0x10 twice. */
    CHECK_INT(f.write_buf[0], 0x10);
    CHECK_INT(f.write_buf[1], 0x5A);
    CHECK_INT(f.write_buf[2], WRITE_FILL);
    /* The fixture is deliberately not set up again: the second call has to start from the
       rewritten buffer, and its record lands in host_calls[1]. It also shows that the buffer is
       rewritten even when the driver then fails. */
    host_answer_result("i2c_master_write", -2);
    CHECK_INT(i2c_write_reg(&f.req), -1);
    CHECK_INT(f.req.status, HW_STATUS_WRITE_FAILED);
    CHECK_INT(host_calls[1].bytes[0], 0x10);
    CHECK_INT(host_calls[1].bytes[1], 0x10);
    CHECK_INT(f.write_buf[1], 0x10);
}

/* read_len alone picks the driver call: zero means a plain write, anything else a combined
   transfer, even -1. Both lengths are passed on as they are, so a write of zero bytes still makes
   one driver call. Any negative result fails with status 1. */
static void test_i2c_write_read(void) {
    static const struct {
        int32_t read_len, write_len, driver;
        const char *function;
        int32_t result, status;
    } cases[] = {
        {0, 3, 0, "i2c_master_write", 0, STALE_STATUS},
        {0, 0, 0, "i2c_master_write", 0, STALE_STATUS},
        {0, 3, -1, "i2c_master_write", -1, 1}, /* 1, not 2, for a write-only transfer */
        {4, 2, 7, "i2c_writeread", 0, STALE_STATUS},
        {-1, 2, 0, "i2c_writeread", 0, STALE_STATUS}, /* nonzero, not positive, chooses */
        {4, 2, -2, "i2c_writeread", -1, 1},
    };
    struct fixture f;
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fixture_init(&f, cases[i].function);
        f.req.i2c_bus = 2;
        f.req.i2c_addr = 0x42;
        f.req.read_len = cases[i].read_len;
        f.req.write_len = cases[i].write_len;
        f.write_buf[0] = 0x01;
        f.write_buf[1] = 0x02;
        f.write_buf[2] = 0x03;
        host_answer_result(cases[i].function, cases[i].driver);
        CHECK_INT(i2c_write_read(&f.req), cases[i].result);
        CHECK_INT(f.req.status, cases[i].status);
        CHECK_INT(host_call_count, 1);
        CHECK_STR(host_calls[0].function, cases[i].function);
        CHECK_STR(host_calls[0].path, "/dev/i2c2");
        /* 0x42 shifted right by one. */
        CHECK_INT(host_calls[0].args[0], 0x21);
        CHECK_INT(host_calls[0].args[1], cases[i].write_len);
        CHECK_INT(host_calls[0].nbytes, cases[i].write_len);
        /* With a length of zero no byte was sent, so there is none to compare. */
        if (cases[i].write_len > 0) CHECK_INT(host_calls[0].bytes[0], 0x01);
        if (cases[i].read_len != 0) {
            CHECK_INT(host_calls[0].args[2], cases[i].read_len);
            CHECK(host_calls[0].buffer == f.read_buf);
        }
        CHECK_INT(f.req.read_len, cases[i].read_len); /* not replaced by a count */
    }
}

/* ---- GPIO --------------------------------------------------------------- */

#define HOST_DIR 0x33
/* These two marks match no value that the GPIO cases below could store, so a field still holding
   its mark was not written. */
#define HOST_POL 0x44

/* Function 5 reads the direction, 7 the polarity, and every other value tried here the level,
   compared as a whole word. The low byte of the answer is stored: 510 is 0x1FE and gives 0xFE, and
   so does -2, since only -1 fails. On failure read_buf and read_len keep their values, but a
   failed direction read still leaves 255 in gpio_dir. */
static void test_gpio_read(void) {
    static const struct {
        int32_t function;
        const char *driver;
        int32_t answer, result, status, read_byte, read_len, dir;
    } cases[] = {
        {5, "get_gpio_dir", 1, 0, STALE_STATUS, 1, 1, 1},
        /* The direction copy is taken before the result is judged. */
        {5, "get_gpio_dir", -1, -1, 1, READ_FILL, 16, 255},
        {7, "get_gpio_pol", 1, 0, STALE_STATUS, 1, 1, HOST_DIR},
        {7, "get_gpio_pol", -1, -1, 1, READ_FILL, 16, HOST_DIR},
        {4, "get_gpio_data", 510, 0, STALE_STATUS, 0xFE, 1, HOST_DIR},
        {6, "get_gpio_data", -2, 0, STALE_STATUS, 0xFE, 1, HOST_DIR}, /* -2 is success */
        {0, "get_gpio_data", 0, 0, STALE_STATUS, 0, 1, HOST_DIR},
        {-1, "get_gpio_data", -1, -1, 1, READ_FILL, 16, HOST_DIR},
        {261, "get_gpio_data", 1, 0, STALE_STATUS, 1, 1, HOST_DIR}, /* 0x105 is not 5 */
    };
    struct fixture f;
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fixture_init(&f, cases[i].driver);
        f.req.function = cases[i].function;
        f.req.gpio_pin = 200;
        f.req.gpio_dir = HOST_DIR;
        f.req.gpio_pol = HOST_POL;
        /* Any value but 1 would do: a successful read replaces it with 1, and a failed one must
           leave it. */
        f.req.read_len = 16;
        f.write_buf[0] = 1;
        host_answer_result(cases[i].driver, cases[i].answer);
        CHECK_INT(gpio_read(&f.req), cases[i].result);
        CHECK_INT(f.req.status, cases[i].status);
        CHECK_INT(host_call_count, 1);
        CHECK_STR(host_calls[0].function, cases[i].driver);
        CHECK_INT(host_calls[0].args[0], 200);
        CHECK_INT(f.read_buf[0], cases[i].read_byte);
        CHECK_INT(f.read_buf[1], READ_FILL);
        CHECK_INT(f.req.read_len, cases[i].read_len);
        CHECK_INT(f.req.gpio_dir, cases[i].dir);
        CHECK_INT(f.req.gpio_pol, HOST_POL); /* a polarity read reports via read_buf only */
    }
}

/* Here 4 sets the direction and 6 the polarity; the rest, including 5 and 7, which mean something
   else to gpio_read, set the level. Any nonzero input picks the output or high driver call, and
   the record's copy receives the input byte itself, 0x80 rather than 1. Only -1 fails, with status
   2. */
static void test_gpio_write(void) {
    static const struct {
        int32_t function;
        uint8_t input;
        const char *driver;
        int32_t answer, result, status, dir, pol;
    } cases[] = {
        {4, 0x80, "set_gpio_dir_output", 0, 0, STALE_STATUS, 0x80, HOST_POL},
        {4, 0, "set_gpio_dir_input", -1, -1, 2, 0, HOST_POL}, /* copy kept on failure */
        {6, 1, "set_gpio_pol_high", 5, 0, STALE_STATUS, HOST_DIR, 1},
        {6, 0, "set_gpio_pol_low", -1, -1, 2, HOST_DIR, 0},
        {5, 1, "set_gpio_data_high", -2, 0, STALE_STATUS, HOST_DIR, HOST_POL},
        {7, 0, "set_gpio_data_low", 0, 0, STALE_STATUS, HOST_DIR, HOST_POL},
        {0, 0, "set_gpio_data_low", 0, 0, STALE_STATUS, HOST_DIR, HOST_POL},
        {0, 1, "set_gpio_data_high", -1, -1, 2, HOST_DIR, HOST_POL},
    };
    struct fixture f;
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fixture_init(&f, cases[i].driver);
        f.req.function = cases[i].function;
        f.req.gpio_pin = 200;
        f.req.gpio_dir = HOST_DIR;
        f.req.gpio_pol = HOST_POL;
        f.req.read_len = 16;
        f.req.write_len = 0; /* plays no part */
        f.write_buf[0] = cases[i].input;
        f.write_buf[1] = 1; /* only write_buf[0] is read */
        host_answer_result(cases[i].driver, cases[i].answer);
        CHECK_INT(gpio_write(&f.req), cases[i].result);
        CHECK_INT(f.req.status, cases[i].status);
        CHECK_INT(host_call_count, 1);
        CHECK_STR(host_calls[0].function, cases[i].driver);
        CHECK_INT(host_calls[0].args[0], 200);
        CHECK_INT(f.req.gpio_dir, cases[i].dir);
        CHECK_INT(f.req.gpio_pol, cases[i].pol);
        CHECK_INT(f.read_buf[0], READ_FILL);
        CHECK_INT(f.req.read_len, 16);
    }
}

/* ---- Fan ---------------------------------------------------------------- */

static void test_fan_set_connect(void) {
    /* The order matters: the entries are the driver calls as the operation makes them, and
       answers[n] in the table belongs to steps[n]. */
    static const char *const steps[] = {"set_fan_connect", "enable_fan_control",
                                        "enable_fan_status_read"};
    /* The steps stop at the first answer of exactly -1. In the third case -2 lets the sequence go
       on and the -1 from the second step ends it, giving two calls, status 1 and no text. Only a
       failure of the last step prints a message. */
    static const struct {
        const char *name;
        int32_t answers[3];
        int calls;
        int32_t result, status;
        const char *output;
    } cases[] = {
        {"all steps succeed", {0, 0, 0}, 3, 0, STALE_STATUS, ""},
        {"connect fails", {-1, 0, 0}, 1, -1, 1, ""},
        {"-2 is success, control fails", {-2, -1, 0}, 2, -1, 1, ""},
        {"status read fails", {0, 5, -1}, 3, -1, 1, "EnableStatusRead returned -1\n"},
    };
    struct fixture f;
    char output[128];
    size_t i;
    int step;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fixture_init(&f, cases[i].name);
        f.req.fan_num = 3;
        f.req.fan_connect_a = 10;
        f.req.fan_connect_b = -20;
        /* Steps that should not be reached get an answer too, so a sequence that went on too far
           would show up in the call count. */
        for (step = 0; step < 3; ++step) host_answer_result(steps[step], cases[i].answers[step]);
        CHECK_INT(run_capturing_stdout(fan_set_connect, &f.req, output, sizeof output),
                  cases[i].result);
        CHECK_INT(f.req.status, cases[i].status);
        CHECK_STR(output, cases[i].output);
        CHECK_INT(host_call_count, cases[i].calls);
        for (step = 0; step < cases[i].calls; ++step) {
            CHECK_STR(host_calls[step].function, steps[step]);
            CHECK_INT(host_calls[step].args[0], 3);
        }
        /* The first step alone takes the two connection arguments. The negative one shows that the
           sign survives. */
        CHECK_INT(host_calls[0].args[1], 10);
        CHECK_INT(host_calls[0].args[2], -20);
    }
}

/* The low two bytes of the speed go to read_buf, low byte first: 300 is 0x012C and gives 0x2C,
   0x01, and 65836, which is 0x1012C, gives the same pair. They are stored before the result is
   judged, so a failed read leaves 0x02, 0x01 for a value of 258. read_len does not change. */
static void test_fan_speed_read(void) {
    static const struct {
        const char *name;
        int writes_value;
        int32_t value, answer, result, status;
        uint8_t low, high;
        const char *output;
    } cases[] = {
        {"300", 1, 300, 0, 0, STALE_STATUS, 0x2C, 0x01, ""},
        {"bits 16 and up dropped", 1, 65836, 0, 0, STALE_STATUS, 0x2C, 0x01, ""},
        {"negative speed", 1, -2, 0, 0, STALE_STATUS, 0xFE, 0xFF, ""},
        {"fails without a value", 0, 0, -1, -1, 1, 0x00, 0x00, "GetFanSpeed returned -1\n"},
        {"fails after a value", 1, 258, -1, -1, 1, 0x02, 0x01, "GetFanSpeed returned -1\n"},
    };
    struct fixture f;
    char output[128];
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        struct driver_answer answer = {"get_fan_speed", 0, NULL, 0, 0, 0, 0};
        fixture_init(&f, cases[i].name);
        f.req.fan_num = 4;
        f.req.read_len = 9;
        answer.result = cases[i].answer;
        answer.writes_value = cases[i].writes_value;
        answer.value = cases[i].value;
        host_answer(answer);
        CHECK_INT(run_capturing_stdout(fan_speed_read, &f.req, output, sizeof output),
                  cases[i].result);
        CHECK_INT(f.req.status, cases[i].status);
        CHECK_STR(output, cases[i].output);
        CHECK_INT(host_calls[0].args[0], 4);
        CHECK_INT(host_calls[0].args[1], 0); /* the speed value starts at 0 */
        CHECK_INT(f.read_buf[0], cases[i].low);
        CHECK_INT(f.read_buf[1], cases[i].high);
        CHECK_INT(f.read_buf[2], READ_FILL);
        CHECK_INT(f.req.read_len, 9);
    }
}

/* The speed reaches the driver at full width: 65836 is not cut to 300 as it would be on reading,
   and -1 is passed on as a speed like any other. Failure is again exactly -1, but unlike a failed
   speed read it prints nothing. */
static void test_fan_speed_set(void) {
    static const struct {
        int32_t speed, answer, result, status;
    } cases[] = {{65836, 0, 0, STALE_STATUS}, {-1, -2, 0, STALE_STATUS}, {1200, -1, -1, 1}};
    struct fixture f;
    char output[128];
    size_t i;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fixture_init(&f, "fan_speed_set");
        f.req.fan_num = 2;
        f.req.fan_speed = cases[i].speed;
        host_answer_result("set_fan_speed", cases[i].answer);
        CHECK_INT(run_capturing_stdout(fan_speed_set, &f.req, output, sizeof output),
                  cases[i].result);
        CHECK_INT(f.req.status, cases[i].status);
        CHECK_STR(output, "");
        CHECK_INT(host_calls[0].args[0], 2);
        CHECK_INT(host_calls[0].args[1], cases[i].speed);
    }
}

/* ---- PECI --------------------------------------------------------------- */

static void test_peci_block_as_received(void) {
    struct fixture f;
    int byte;
    fixture_init(&f, "peci block");
    f.req.peci_req0 = 0x30;
    f.req.peci_req1 = 0x01;
    f.req.peci_req2 = 0x02;
    f.req.peci_reply_len = 5;
    /* Reserved record bytes must not find their way into the command block, where every byte
       without a meaning is expected to be zero. A nonzero fill makes such a leak visible. */
    memset(f.req.reserved_87, 0x77, sizeof f.req.reserved_87);
    CHECK_INT(peci_read_temp(&f.req), 0);
    CHECK_INT(host_call_count, 1);
    for (byte = 0; byte < PECI_CMD_BLOCK_SIZE; ++byte) {
        /* Bytes 1 to 3 carry the request, byte 23 the reply length, and the rest are zero, byte 0
           included. */
        int expected = byte == 1 ? 0x30 : byte == 2 ? 0x01 : byte == 3 ? 0x02 : byte == 23 ? 5 : 0;
        CHECK_INT(host_calls[0].bytes[byte], expected);
    }
}

/* The count is read back after the driver call, so the driver's value wins over the length sent.
   One less than the count is copied, held between 0 and 23: count 0 copies nothing, 5 copies 4 and
   200 copies 23. Results other than -1 succeed. */
static void test_peci_reply(void) {
    /* What the driver leaves in bytes 23 to 47: the reply count, byte 24
     * (never passed on) and the 23 reply bytes. */
    static const struct {
        const char *name;
        int32_t answer;
        int writes_count;
        uint8_t count;
        int32_t result, status, copied;
    } cases[] = {
        {"count 0", 0, 1, 0, 0, STALE_STATUS, 0},
        {"count 1", 0, 1, 1, 0, STALE_STATUS, 0},
        {"count 2", 0, 1, 2, 0, STALE_STATUS, 1},
        {"count 5 left as the host set it", 5, 0, 0, 0, STALE_STATUS, 4},
        {"count 5 changed to 3 by the driver", -2, 1, 3, 0, STALE_STATUS, 2},
        {"count 24", 0, 1, 24, 0, STALE_STATUS, 23},
        {"count above 24", 0, 1, 200, 0, STALE_STATUS, 23},
        {"driver fails", -1, 1, 5, -1, 1, 0},
    };
    uint8_t reply[PECI_CMD_BLOCK_SIZE - 23];
    struct fixture f;
    size_t i;
    int k;
    for (i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        struct driver_answer answer = {"issue_peci_cmd", 0, NULL, 0, 0, 0, 0};
        fixture_init(&f, cases[i].name);
        f.req.peci_reply_len = 5;
        f.req.read_len = 3;
        reply[0] = cases[i].count;
        /* This marker is neither the buffer fill nor one of the reply values 0x40 to 0x56, so a
           copy that started one byte early would be caught. */
        reply[1] = 0x99;
        for (k = 2; k < (int)sizeof reply; ++k) reply[k] = (uint8_t)(0x40 + k - 2);
        answer.result = cases[i].answer;
        /* When the count is to stay as sent, the answer starts one byte later. Source, offset and
           length must move together: 25 bytes from byte 23, or 24 bytes from byte 24, so that byte
           23 keeps the 5 the library put there. */
        answer.bytes = cases[i].writes_count ? reply : reply + 1;
        answer.offset = cases[i].writes_count ? 23 : 24;
        answer.nbytes = cases[i].writes_count ? (int)sizeof reply : (int)sizeof reply - 1;
        host_answer(answer);
        CHECK_INT(peci_read_temp(&f.req), cases[i].result);
        CHECK_INT(f.req.status, cases[i].status);
        CHECK_INT(f.req.read_len, 3);
        /* The whole buffer is compared, not just the copied part: with 23 bytes copied, indexes 23
           to 31 must still hold the fill. */
        for (k = 0; k < (int)sizeof f.read_buf; ++k)
            CHECK_INT(f.read_buf[k], k < cases[i].copied ? 0x40 + k : READ_FILL);
    }
}

/* ---- Memory map and ADC ------------------------------------------------- */

static void test_fixed_accessors(void) {
    /* These three operations reach no driver and succeed with fixed results. The two reads store a
       single zero byte and set read_len to 1, whatever it held before. */
    static int32_t (*const reads[])(hw_request *) = {mmap_read, adc_read};
    struct fixture f, before;
    size_t i;
    for (i = 0; i < 2; ++i) {
        fixture_init(&f, i == 0 ? "mmap_read" : "adc_read");
        f.req.read_len = 7;
        CHECK_INT(reads[i](&f.req), 0);
        CHECK_INT(f.read_buf[0], 0);
        CHECK_INT(f.read_buf[1], READ_FILL);
        CHECK_INT(f.req.read_len, 1);
        CHECK_INT(f.req.status, STALE_STATUS);
        CHECK_INT(host_call_count, 0);
    }
    fixture_init(&f, "mmap_write");
    f.req.write_len = 4;
    f.req.function = 5;
    /* The snapshot is taken after the last field is set. Its pointers still refer to the buffers
       in f, so they compare equal, and the buffer contents are compared as part of the struct. */
    before = f;
    CHECK_INT(mmap_write(&f.req), 0);
    CHECK(memcmp(&before, &f, sizeof f) == 0);
    CHECK_INT(host_call_count, 0);
}

/* ---- Coverage of the two lists ------------------------------------------ */

/* The tests in the order they run, each with the exports it checks,
 * separated by spaces. */
static const struct {
    /* The exports are matched by name against the export list, so a misspelt word here shows up as
       an export that no test checks. */
    void (*run)(void);
    const char *exports;
} tests[] = {
    /* Before any other I2C test: the flag is still zero from loading. */
    {test_i2c_gate, "EnDisI2CBusFlag i2c_read_reg i2c_write_reg i2c_write_read"},
    {test_i2c_paths_and_addresses, "get_i2c_bus_name i2c_read_reg"},
    {test_i2c_read_reg, "i2c_read_reg"},
    {test_i2c_write_reg, "i2c_write_reg"},
    {test_i2c_write_read, "i2c_write_read"},
    {test_gpio_read, "gpio_read"},
    {test_gpio_write, "gpio_write"},
    {test_fan_set_connect, "fan_set_connect"},
    {test_fan_speed_read, "fan_speed_read"},
    {test_fan_speed_set, "fan_speed_set"},
    {test_peci_block_as_received, "peci_read_temp"},
    {test_peci_reply, "peci_read_temp"},
    {test_fixed_accessors, "mmap_read mmap_write adc_read"},
};
/* An array size, so a test added to the table is run and counted without any other change. */
#define TEST_COUNT (sizeof tests / sizeof tests[0])

/* Whether the space-separated `words` hold `word`. */
static int holds_word(const char *words, const char *word) {
    /* A hit counts only with a space or an end of the string on both sides, so "fan_set" is not
       found in "fan_set_connect". After a rejected hit the search resumes one character further
       on. The test for the start of the string comes first, which keeps at[-1] inside it. */
    const size_t length = strlen(word);
    const char *at;
    for (at = strstr(words, word); at != NULL; at = strstr(at + 1, word))
        if ((at == words || at[-1] == ' ') && (at[length] == ' ' || at[length] == '\0')) return 1;
    return 0;
}

/* Every export of the export list is checked by some test above, and every
 * driver function of the driver list is called by some case: a new entry
 * of either list needs its case here. */
static void test_every_export_and_driver_function_covered(void) {
/* The kind is dropped, so the flag and the functions are held to the same rule. */
#define C_HOST_EXPORT_NAME(kind, name) #name,
    static const char *const exports[] = {VESMORA_EXPORTS(C_HOST_EXPORT_NAME)};
#undef C_HOST_EXPORT_NAME
    size_t e, t;
    int i;
    current_case = "export list";
    for (e = 0; e < sizeof exports / sizeof exports[0]; ++e) {
        int covered = 0;
        for (t = 0; t < TEST_COUNT; ++t) covered = covered || holds_word(tests[t].exports, exports[e]);
        if (covered) continue;
        ++failures;
        printf("c_host.c: no test checks export %s (drivers/export_list.h)\n", exports[e]);
    }
    current_case = "driver list";
    /* These counts must span the whole run and survive the reset in fixture_init, or the drivers
       called by the earlier tests would be reported as unused. */
    for (i = 0; i < host_driver_count; ++i) {
        if (host_calls_per_driver[i] != 0) continue;
        ++failures;
        printf("c_host.c: no case calls driver function %s\n", host_driver_names[i]);
    }
}

/* The coverage check comes last because it needs the driver calls of all the tests. Failures do
   not stop the run; any of them makes the exit status 1, which is how a test runner learns of it. */
int main(void) {
    size_t t;
    for (t = 0; t < TEST_COUNT; ++t) tests[t].run();
    test_every_export_and_driver_function_covered();
    if (failures != 0) {
        printf("c_host: %d check(s) failed\n", failures);
        return 1;
    }
    printf("c_host: all checks passed\n");
    return 0;
}
