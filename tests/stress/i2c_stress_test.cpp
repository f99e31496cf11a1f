// The I2C family under threads: eight workers make all three kinds of I2C
// operation, each on a bus and a slave of its own, while one thread switches
// EnDisI2CBusFlag on and off and another forms paths with get_i2c_bus_name.
//
// This program is its own I2C driver (the other three drivers are the
// recording stand-ins, unused here). The driver knows the calling worker
// from thread-local state and checks that the path names that worker's bus,
// once on entry and again after yielding, so a path overwritten by another
// thread while the driver holds it is caught as well as a wrong one.
//
// The calls refused while the toggler had the gate closed are counted, and
// some are required: a run in which the gate never closed proves nothing
// about the gate under threads. VESMORA_STRESS_NO_TOGGLER=1 in the
// environment leaves the gate open throughout, and the test must then fail
// (a check of the check).
//
// Bounded by an iteration count per worker and a wall-clock cap; the counts
// are printed. VESMORA_STRESS_ITERATIONS=N sets the count and drops the cap:
// a run bounded by its operations alone (the emulated BMC's, whose harness
// bounds a stuck guest). Run under ThreadSanitizer it also proves the family
// free of data races with a host that writes the flag atomically.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "i2c_driver.h"
#include "vesmora.h"

namespace {

constexpr int kWorkers = 8;
constexpr int kIterations = 20000;  // per worker, cycling through four kinds of call
constexpr long kMostIterations = 10000000;  // the most VESMORA_STRESS_ITERATIONS may ask
constexpr auto kTimeCap = std::chrono::seconds(20);
constexpr int32_t kStaleStatus = 0x55;
constexpr uint32_t kOnOperations = 400;
constexpr uint32_t kOffOperations = 40;

// Relaxed: a pace for the toggler, not a synchronisation, so ThreadSanitizer
// still sees every unordered access the library might make.
std::atomic<uint32_t> operations_started{0};

struct Worker {
    uint8_t bus = 0;
    uint8_t seven_bit = 0;
    char path[24] = {};
};

thread_local const Worker *calling_worker = nullptr;
thread_local uint32_t driver_calls = 0;  // made on this thread

std::atomic<uint32_t> wrong_bus_calls{0};
std::atomic<uint32_t> torn_path_calls{0};
std::atomic<uint32_t> wrong_address_calls{0};
std::atomic<uint32_t> unknown_caller_calls{0};

// The checks every driver call makes; true if the call is the worker's own.
bool check_call(const char *path, int32_t addr) {
    ++driver_calls;
    const Worker *worker = calling_worker;
    if (worker == nullptr) {
        ++unknown_caller_calls;
        return false;
    }
    bool ok = true;
    if (std::strcmp(path, worker->path) != 0) {
        ++wrong_bus_calls;
        ok = false;
    }
    if (addr != worker->seven_bit) {
        ++wrong_address_calls;
        ok = false;
    }
    // Give the other threads a chance to form paths while this one is held.
    std::this_thread::yield();
    if (std::strcmp(path, worker->path) != 0) {
        ++torn_path_calls;
        ok = false;
    }
    return ok;
}

}  // namespace

extern "C" int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *,
                                 uint8_t *read_buf, int32_t, int32_t read_len) {
    if (check_call(path, addr))
        for (int32_t i = 0; i < read_len; ++i) read_buf[i] = calling_worker->bus;
    return 0;
}

extern "C" int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *, int32_t) {
    check_call(path, addr);
    return 0;
}

namespace {

struct WorkerCounts {
    uint32_t completed = 0;     // result 0 after exactly one driver call
    uint32_t refused = 0;       // -1 with status 11 and no driver call
    uint32_t wrong_result = 0;  // anything else
    uint32_t wrong_bytes = 0;   // read_buf or write_buf not as the call leaves them
    int iterations = 0;
};

using Clock = std::chrono::steady_clock;

// The operations each worker makes, and whether the time cap applies.
struct Bound {
    int iterations = kIterations;
    bool capped = true;
};

Bound bound_from_environment() {
    const char *text = std::getenv("VESMORA_STRESS_ITERATIONS");
    if (text == nullptr) return {};
    char *end = nullptr;
    const long iterations = std::strtol(text, &end, 10);
    if (end == text || *end != '\0' || iterations < 1 || iterations > kMostIterations) {
        ADD_FAILURE() << "VESMORA_STRESS_ITERATIONS=" << text << " is not a count from 1 to "
                      << kMostIterations;
        return {};
    }
    return {static_cast<int>(iterations), false};
}

void run_worker(const Worker &worker, WorkerCounts &counts, int iterations,
                Clock::time_point deadline) {
    calling_worker = &worker;
    for (int i = 0; i < iterations; ++i) {
        if (i % 16 == 0 && Clock::now() > deadline) break;
        uint8_t read_buf[4] = {};
        uint8_t write_buf[4] = {static_cast<uint8_t>(i), 0, 0, 0};
        hw_request req{};
        req.status = kStaleStatus;
        req.i2c_bus = worker.bus;
        req.i2c_addr = static_cast<uint8_t>(worker.seven_bit << 1 | (i & 1));
        req.i2c_reg = worker.bus;
        req.read_buf = read_buf;
        req.write_buf = write_buf;
        req.write_len = 1;

        operations_started.fetch_add(1, std::memory_order_relaxed);
        const uint32_t calls_before = driver_calls;
        int32_t result = 0;
        int32_t read_count = 0;
        switch (i % 4) {
            case 0: result = i2c_read_reg(&req); read_count = 1; break;
            case 1: result = i2c_write_reg(&req); break;
            case 2: req.read_len = 0; result = i2c_write_read(&req); break;
            case 3: req.read_len = read_count = 2; result = i2c_write_read(&req); break;
        }
        const uint32_t calls = driver_calls - calls_before;

        if (result == 0 && calls == 1 && req.status == kStaleStatus) {
            ++counts.completed;
            for (int32_t k = 0; k < read_count; ++k)
                if (read_buf[k] != worker.bus) ++counts.wrong_bytes;
        } else if (result == -1 && calls == 0 && req.status == HW_STATUS_I2C_DISABLED) {
            ++counts.refused;
        } else {
            ++counts.wrong_result;
        }
        // i2c_write_reg rewrites write_buf before its gate-passed driver call.
        if (i % 4 == 1 && result == 0 &&
            (write_buf[0] != worker.bus || write_buf[1] != static_cast<uint8_t>(i)))
            ++counts.wrong_bytes;
        ++counts.iterations;
        // Every thread yields once per round, so that the threads take turns
        // also where they run one at a time (valgrind, a single core).
        std::this_thread::yield();
    }
}

TEST(I2cStress, EveryDriverCallGetsItsOwnBusWhileTheFlagToggles) {
    std::vector<Worker> workers(kWorkers);
    for (int t = 0; t < kWorkers; ++t) {
        // Bus numbers of one, two and three digits, so that a mixed-up or
        // torn path cannot pass for the right one.
        workers[t].bus = static_cast<uint8_t>(t * 36 + (t == 0 ? 0 : 3));
        workers[t].seven_bit = static_cast<uint8_t>(0x10 + t);
        std::snprintf(workers[t].path, sizeof workers[t].path, "/dev/i2c%d", workers[t].bus);
    }
    std::vector<WorkerCounts> counts(kWorkers);
    const Bound bound = bound_from_environment();
    const Clock::time_point start = Clock::now();
    const Clock::time_point deadline = bound.capped ? start + kTimeCap : Clock::time_point::max();
    std::atomic<bool> done{false};

    // The host switching I2C on and off, paced by the workers' progress so
    // that the mix does not depend on the machine's speed: on for about
    // kOnOperations operations, off for about kOffOperations.
    uint32_t toggles = 0;
    const char *no_toggler = std::getenv("VESMORA_STRESS_NO_TOGGLER");
    const bool toggling = no_toggler == nullptr || std::strcmp(no_toggler, "1") != 0;
    __atomic_store_n(&EnDisI2CBusFlag, 1, __ATOMIC_RELAXED);
    std::thread toggler([&] {
        if (!toggling) return;
        auto wait_for = [&](uint32_t count) {
            const uint32_t until = operations_started.load(std::memory_order_relaxed) + count;
            while (!done.load(std::memory_order_relaxed) &&
                   operations_started.load(std::memory_order_relaxed) < until)
                std::this_thread::yield();
        };
        while (!done.load(std::memory_order_relaxed)) {
            wait_for(kOnOperations);
            __atomic_store_n(&EnDisI2CBusFlag, 0, __ATOMIC_RELAXED);
            wait_for(kOffOperations);
            __atomic_store_n(&EnDisI2CBusFlag, 1, __ATOMIC_RELAXED);
            ++toggles;
        }
    });

    // The host forming paths itself: the pointer never changes. Its string
    // does, under the host's feet; reading it here would be the host's race,
    // so only the pointer is compared.
    uint32_t names_formed = 0, moved_pointers = 0;
    char *const path_buffer = get_i2c_bus_name(0);
    std::thread namer([&] {
        for (int32_t bus = -1000; !done.load(std::memory_order_relaxed); bus += 7) {
            if (get_i2c_bus_name(bus) != path_buffer) ++moved_pointers;
            ++names_formed;
            std::this_thread::yield();
            if (bus > 100000) bus = -1000;
        }
    });

    std::vector<std::thread> threads;
    for (int t = 0; t < kWorkers; ++t)
        threads.emplace_back(run_worker, std::cref(workers[t]), std::ref(counts[t]),
                             bound.iterations, deadline);
    for (auto &thread : threads) thread.join();
    done = true;
    toggler.join();
    namer.join();
    __atomic_store_n(&EnDisI2CBusFlag, 0, __ATOMIC_RELAXED);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

    WorkerCounts total;
    bool capped = false;
    for (const WorkerCounts &c : counts) {
        total.completed += c.completed;
        total.refused += c.refused;
        total.wrong_result += c.wrong_result;
        total.wrong_bytes += c.wrong_bytes;
        total.iterations += c.iterations;
        capped = capped || c.iterations < bound.iterations;
    }
    std::printf("i2c stress: %d workers, %d operations in %.2f s%s\n", kWorkers,
                total.iterations, seconds, capped ? " (stopped at the time cap)" : "");
    std::printf("  completed %" PRIu32 ", refused with status 11 %" PRIu32
                ", wrong results %" PRIu32 ", wrong bytes %" PRIu32 "\n",
                total.completed, total.refused, total.wrong_result, total.wrong_bytes);
    std::printf("  driver calls on a wrong bus %" PRIu32 ", path changed under the driver %" PRIu32
                ", wrong address %" PRIu32 ", from no worker %" PRIu32 "\n",
                wrong_bus_calls.load(), torn_path_calls.load(), wrong_address_calls.load(),
                unknown_caller_calls.load());
    std::printf("  flag toggles %" PRIu32 ", paths formed by the host %" PRIu32
                ", pointer changes %" PRIu32 "\n",
                toggles, names_formed, moved_pointers);

    EXPECT_EQ(0u, wrong_bus_calls.load());
    EXPECT_EQ(0u, torn_path_calls.load());
    EXPECT_EQ(0u, wrong_address_calls.load());
    EXPECT_EQ(0u, unknown_caller_calls.load());
    EXPECT_EQ(0u, total.wrong_result);
    EXPECT_EQ(0u, total.wrong_bytes);
    EXPECT_EQ(0u, moved_pointers);
    EXPECT_GT(total.completed, 0u);
    EXPECT_GT(toggles, 0u) << "the toggler never closed the gate";
    EXPECT_GT(total.refused, 0u) << "no call was refused while the gate was closed";
}

}  // namespace
