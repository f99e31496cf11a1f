// The measured operations: each on its success path against the no-op
// driver stand-ins, next to its floor, the same driver call(s) made directly
// by the caller. The benchmark (operations_bench.cpp) and the instruction
// counter (count_instructions.cpp) share this table, which holds every
// function of the export list (drivers/export_list.h; checked below).
#pragma once

#include <cstdint>
#include <cstring>
#include <tuple>

#include "fan_driver.h"
#include "gpio_driver.h"
#include "export_list.h"
#include "i2c_driver.h"
#include "peci_driver.h"
#include "vesmora.h"

// Pairs each library call with a bare reference call behind one static interface, so that code
// templated on an operation's type binds both at compile time and adds no indirect call of its
// own. The caller builds a Fixture, passes it to prepare once, then calls op or floor on it as
// often as it likes; nothing here resets the record between calls. Both sides take their arguments
// from the same Fixture, which keeps the pair comparable. Operations that reach no driver use the
// empty function declared here as their floor, which leaves the cost of one call across a shared
// object.
extern "C" int32_t bench_empty_operation(hw_request *req);

namespace bench {

// A host's record with its buffers, and what a host would hand a driver
// when calling it directly.
struct Fixture {
    hw_request req{};
    uint8_t read_buf[32]{};
    uint8_t write_buf[32]{};
    // Only the PECI floor passes this block. It must be a full-size block because the no-op driver
    // stores its reply count in it.
    uint8_t block[PECI_CMD_BLOCK_SIZE]{};
    // Has to name the same bus as req.i2c_bus, 3, since the I2C floors pass this ready-made string
    // where the library works from the bus number.
    char path[24] = "/dev/i2c3";
    int32_t speed = 0;

    // The record points into the object's own buffers, so a copied Fixture would still read and
    // write the buffers of the original. Pass it by reference, as the operations do.
    Fixture() {
        req.read_buf = read_buf;
        req.write_buf = write_buf;
        req.read_len = 1;
        req.write_len = 2;
        req.i2c_bus = 3;
        // The address in 8-bit form: the floors shift it right by one for the driver, 0xA0 >> 1 =
        // 0x50.
        req.i2c_addr = 0xA0;
        req.i2c_reg = 0x10;
        req.gpio_pin = 17;
        req.fan_connect_a = 1;
        req.fan_connect_b = 2;
        req.fan_num = 1;
        req.fan_speed = 1200;
        req.peci_req0 = 0x30;
        req.peci_req1 = 0x01;
        req.peci_req2 = 0x02;
        req.peci_reply_len = 5;
        write_buf[0] = 0x5A;
        // This flag belongs to the process, not to the record: building a Fixture sets it for the
        // other users of the library too.
        __atomic_store_n(&EnDisI2CBusFlag, 1, __ATOMIC_RELAXED);
    }
};

// Each operation: its name, the number of driver calls it makes on this
// path, how it sets up the record, the operation, and its floor.
struct GetI2cBusName {
    static constexpr const char *name = "get_i2c_bus_name";
    static constexpr int driver_calls = 0;
    static void prepare(Fixture &) {}
    // The comparison turns the pointer into 0 or 1, so this op returns an int32_t like the others.
    static int32_t op(Fixture &f) { return get_i2c_bus_name(f.req.i2c_bus) != nullptr; }
    static int32_t floor(Fixture &f) { return bench_empty_operation(&f.req); }
};

struct I2cReadReg {
    static constexpr const char *name = "i2c_read_reg";
    static constexpr int driver_calls = 1;
    static void prepare(Fixture &) {}
    static int32_t op(Fixture &f) { return i2c_read_reg(&f.req); }
    static int32_t floor(Fixture &f) {
        return i2c_writeread(f.path, f.req.i2c_addr >> 1, &f.req.i2c_reg, f.req.read_buf, 1, 1);
    }
};

struct I2cWriteReg {
    static constexpr const char *name = "i2c_write_reg";
    static constexpr int driver_calls = 1;
    static void prepare(Fixture &) {}
    static int32_t op(Fixture &f) { return i2c_write_reg(&f.req); }
    static int32_t floor(Fixture &f) {
        // Sends write_buf as it stands, 0x5A then 0x00. The no-op driver discards the bytes, so
        // their values do not affect the floor.
        return i2c_master_write(f.path, f.req.i2c_addr >> 1, f.req.write_buf, 2);
    }
};

struct I2cWriteThenRead {
    static constexpr const char *name = "i2c_write_read/write_then_read";
    static constexpr int driver_calls = 1;
    // Repeats the constructor's value, so the operation still reads one byte on a record where
    // I2cWriteOnly's prepare has left read_len at 0.
    static void prepare(Fixture &f) { f.req.read_len = 1; }
    static int32_t op(Fixture &f) { return i2c_write_read(&f.req); }
    static int32_t floor(Fixture &f) {
        return i2c_writeread(f.path, f.req.i2c_addr >> 1, f.req.write_buf, f.req.read_buf,
                             f.req.write_len, f.req.read_len);
    }
};

struct I2cWriteOnly {
    static constexpr const char *name = "i2c_write_read/write_only";
    static constexpr int driver_calls = 1;
    // A read length of 0 selects the write-only path, hence the different driver function in this
    // floor than in I2cWriteThenRead's.
    static void prepare(Fixture &f) { f.req.read_len = 0; }
    static int32_t op(Fixture &f) { return i2c_write_read(&f.req); }
    static int32_t floor(Fixture &f) {
        return i2c_master_write(f.path, f.req.i2c_addr >> 1, f.req.write_buf, f.req.write_len);
    }
};

// The direction read: the longest GPIO read path (it also fills gpio_dir).
struct GpioRead {
    static constexpr const char *name = "gpio_read";
    static constexpr int driver_calls = 1;
    static void prepare(Fixture &f) { f.req.function = GPIO_FUNC_GET_DIR; }
    static int32_t op(Fixture &f) { return gpio_read(&f.req); }
    static int32_t floor(Fixture &f) { return get_gpio_dir(f.req.gpio_pin); }
};

// The direction set to output: the longest GPIO write path.
struct GpioWrite {
    static constexpr const char *name = "gpio_write";
    static constexpr int driver_calls = 1;
    static void prepare(Fixture &f) {
        f.req.function = GPIO_FUNC_SET_DIR;
        // Replaces the constructor's 0x5A. The value 1 asks for output, which must match the
        // set_gpio_dir_output call in the floor.
        f.write_buf[0] = 1;
    }
    static int32_t op(Fixture &f) { return gpio_write(&f.req); }
    static int32_t floor(Fixture &f) { return set_gpio_dir_output(f.req.gpio_pin); }
};

struct FanSetConnect {
    static constexpr const char *name = "fan_set_connect";
    // Kept by hand: it has to equal the number of driver calls in the floor below.
    static constexpr int driver_calls = 3;
    static void prepare(Fixture &) {}
    static int32_t op(Fixture &f) { return fan_set_connect(&f.req); }
    // Only the last status is returned; the first two calls still run, because the compiler cannot
    // drop calls to external functions.
    static int32_t floor(Fixture &f) {
        set_fan_connect(f.req.fan_num, f.req.fan_connect_a, f.req.fan_connect_b);
        enable_fan_control(f.req.fan_num);
        return enable_fan_status_read(f.req.fan_num);
    }
};

struct FanSpeedRead {
    static constexpr const char *name = "fan_speed_read";
    static constexpr int driver_calls = 1;
    static void prepare(Fixture &) {}
    static int32_t op(Fixture &f) { return fan_speed_read(&f.req); }
    // The driver writes the speed through this pointer (the no-op one stores 300), so it needs a
    // real destination.
    static int32_t floor(Fixture &f) { return get_fan_speed(f.req.fan_num, &f.speed); }
};

struct FanSpeedSet {
    static constexpr const char *name = "fan_speed_set";
    static constexpr int driver_calls = 1;
    static void prepare(Fixture &) {}
    static int32_t op(Fixture &f) { return fan_speed_set(&f.req); }
    static int32_t floor(Fixture &f) { return set_fan_speed(f.req.fan_num, f.req.fan_speed); }
};

// Reply count 5: four reply bytes copied.
struct PeciReadTemp {
    static constexpr const char *name = "peci_read_temp";
    static constexpr int driver_calls = 1;
    static void prepare(Fixture &) {}
    static int32_t op(Fixture &f) { return peci_read_temp(&f.req); }
    // The block is neither filled before the call nor copied from afterwards, so that work counts
    // towards op alone.
    static int32_t floor(Fixture &f) { return issue_peci_cmd(f.block); }
};

struct MmapRead {
    static constexpr const char *name = "mmap_read";
    static constexpr int driver_calls = 0;
    static void prepare(Fixture &) {}
    static int32_t op(Fixture &f) { return mmap_read(&f.req); }
    static int32_t floor(Fixture &f) { return bench_empty_operation(&f.req); }
};

struct MmapWrite {
    static constexpr const char *name = "mmap_write";
    static constexpr int driver_calls = 0;
    static void prepare(Fixture &) {}
    static int32_t op(Fixture &f) { return mmap_write(&f.req); }
    static int32_t floor(Fixture &f) { return bench_empty_operation(&f.req); }
};

struct AdcRead {
    static constexpr const char *name = "adc_read";
    static constexpr int driver_calls = 0;
    static void prepare(Fixture &) {}
    static int32_t op(Fixture &f) { return adc_read(&f.req); }
    static int32_t floor(Fixture &f) { return bench_empty_operation(&f.req); }
};

using Operations =
    std::tuple<GetI2cBusName, I2cReadReg, I2cWriteReg, I2cWriteThenRead, I2cWriteOnly, GpioRead,
               GpioWrite, FanSetConnect, FanSpeedRead, FanSpeedSet, PeciReadTemp, MmapRead,
               MmapWrite, AdcRead>;

// Calls fn(Op{}) for every operation, in table order.
template <typename Fn>
void for_each_operation(Fn &&fn) {
    // The comma fold runs the calls from left to right, which gives the table order. Each call has
    // a different argument type, so fn must be generic and can recover the operation with
    // decltype. Results are dropped and the walk cannot stop early: a caller looking for one name
    // has to ignore the remaining calls itself.
    std::apply([&](auto... ops) { (fn(ops), ...); }, Operations{});
}

// An entry measures the export its name begins with: the export's name
// alone, or followed by '/' and the path it takes.
constexpr bool measures(const char *entry, const char *name) {
    while (*name != '\0' && *entry == *name) ++entry, ++name;
    return *name == '\0' && (*entry == '\0' || *entry == '/');
}

template <typename... Ops>
constexpr bool table_measures(const char *name, std::tuple<Ops...> *) {
    return (false || ... || measures(Ops::name, name));
}

// Every function of the export list has an entry (the data object has
// none), and so a line in the instruction-count baseline
// (bench/instructions-armel.txt), which the gate compares.
#define BENCH_EXPORT_operation(name)                                              \
    static_assert(table_measures(#name, static_cast<Operations *>(nullptr)),      \
                  #name " is in drivers/export_list.h: bench/operations.h needs " \
                  "an entry for it");
#define BENCH_EXPORT_function(name) BENCH_EXPORT_operation(name)
#define BENCH_EXPORT_object(name)
#define BENCH_EXPORT(kind, name) VESMORA_EXPORT_KIND(BENCH_EXPORT, kind, name)
VESMORA_EXPORTS(BENCH_EXPORT)
#undef BENCH_EXPORT
#undef BENCH_EXPORT_object
#undef BENCH_EXPORT_function
#undef BENCH_EXPORT_operation

}  // namespace bench
