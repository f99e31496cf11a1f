// I2C throughput across threads: each thread reads registers on a bus of its
// own, for a fixed wall time, through a driver that holds every transfer for
// a fixed bus time (bus_time_i2c.c). Transfers on different buses never wait
// for each other, so N threads should move close to N times the transfers of
// one.
//
//   vesmora_bench_i2c_threads [SECONDS per run, default 0.5]
//
// Holds: busy (the driver spins, one core per thread, so the speed-up is
// bounded by the cores) and sleep (the driver blocks, which a thread count
// above the cores does not slow). A third run serialises the calls here, as
// a family that held one lock across the driver call would: its speed-up of
// about 1 shows that the measurement would catch such a library.
#include <sys/prctl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bus_time_i2c.h"
#include "vesmora.h"

namespace {

enum class Hold { busy, sleep, busy_serialised };

struct Run {
    double transfers_per_second;
    uint64_t failures;
    uint64_t path_mismatches;
};

std::mutex one_at_a_time;

Run run(Hold hold, int threads, double seconds) {
    bench_i2c_hold_sleeps = hold == Hold::sleep;
    const uint64_t mismatches_before = bench_i2c_path_mismatches;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> transfers{0}, failures{0};

    auto reader = [&](int bus) {
        // A sleeping driver wakes up to 50 us late with the default timer slack.
        prctl(PR_SET_TIMERSLACK, 1UL);
        uint8_t byte = 0;
        hw_request req{};
        req.read_buf = &byte;
        req.i2c_bus = static_cast<uint8_t>(bus);
        // The driver receives the 7-bit address, set to the bus number, and
        // checks its path against it.
        req.i2c_addr = static_cast<uint8_t>(bus << 1);
        req.i2c_reg = 0x10;
        uint64_t done = 0, failed = 0;
        ready.fetch_add(1);
        while (!go.load()) {
        }
        while (!stop.load(std::memory_order_relaxed)) {
            if (hold == Hold::busy_serialised) {
                std::lock_guard<std::mutex> lock(one_at_a_time);
                failed += i2c_read_reg(&req) != 0;
            } else {
                failed += i2c_read_reg(&req) != 0;
            }
            ++done;
        }
        transfers.fetch_add(done);
        failures.fetch_add(failed);
    };

    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) pool.emplace_back(reader, t);
    while (ready.load() < threads) {
    }
    const auto start = std::chrono::steady_clock::now();
    go = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (auto &thread : pool) thread.join();
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    return {static_cast<double>(transfers.load()) / elapsed.count(), failures.load(),
            bench_i2c_path_mismatches - mismatches_before};
}

}  // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 0.5;
    __atomic_store_n(&EnDisI2CBusFlag, 1, __ATOMIC_RELAXED);
    std::printf("%u cores, bus time %lld us per transfer, %.2f s per run\n",
                std::thread::hardware_concurrency(),
                static_cast<long long>(bench_i2c_hold_ns / 1000), seconds);
    std::printf("%-16s %8s %13s %9s %6s %9s %11s\n", "hold", "threads", "transfers/s", "speed-up",
                "/ N", "failures", "wrong path");
    const struct {
        Hold hold;
        const char *name;
    } holds[] = {{Hold::busy, "busy"}, {Hold::sleep, "sleep"},
                 {Hold::busy_serialised, "busy, serialised"}};
    int status = 0;
    for (const auto &h : holds) {
        double one = 0;
        for (int threads : {1, 2, 4, 8}) {
            const Run r = run(h.hold, threads, seconds);
            if (threads == 1) one = r.transfers_per_second;
            const double speedup = r.transfers_per_second / one;
            std::printf("%-16s %8d %13.0f %9.2f %6.2f %9llu %11llu\n", h.name, threads,
                        r.transfers_per_second, speedup, speedup / threads,
                        static_cast<unsigned long long>(r.failures),
                        static_cast<unsigned long long>(r.path_mismatches));
            if (r.failures != 0 || r.path_mismatches != 0) status = 1;
        }
    }
    std::fflush(stdout);
    return status;
}
