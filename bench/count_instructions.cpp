// Runs one operation, its floor or an empty loop a given number of times,
// for counting instructions under callgrind or qemu (scripts/callgrind.sh):
//
//   vesmora_count NAME op|floor|loop ITERATIONS
//   vesmora_count sprintf op ITERATIONS    (the I2C path formatting alone)
//
// Each operation and its floor are called once before the loop, so lazy
// binding is done by then; running with N and 2N iterations and taking the
// difference cancels the start-up cost and leaves N iterations exactly.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "operations.h"

namespace {

template <typename T>
inline void keep(T value) {
    asm volatile("" : : "r"(value) : "memory");
}

template <typename Op>
int run(const char *kind, long iterations) {
    bench::Fixture f;
    Op::prepare(f);
    keep(Op::op(f));
    keep(Op::floor(f));
    if (std::strcmp(kind, "op") == 0) {
        for (long i = 0; i < iterations; ++i) keep(Op::op(f));
    } else if (std::strcmp(kind, "floor") == 0) {
        for (long i = 0; i < iterations; ++i) keep(Op::floor(f));
    } else if (std::strcmp(kind, "loop") == 0) {
        for (long i = 0; i < iterations; ++i) asm volatile("" : : : "memory");
    } else {
        std::fprintf(stderr, "unknown kind %s (op, floor or loop)\n", kind);
        return 2;
    }
    return 0;
}

// The C library's part of forming an I2C path, called as the library calls it.
int format_path(long iterations) {
    char path[24];
    volatile int32_t bus = 3;
    keep(std::sprintf(path, "/dev/i2c%d", static_cast<int32_t>(bus)));
    for (long i = 0; i < iterations; ++i)
        keep(std::sprintf(path, "/dev/i2c%d", static_cast<int32_t>(bus)));
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && std::strcmp(argv[1], "--list") == 0) {
        bench::for_each_operation([](auto op) {
            using Op = decltype(op);
            std::printf("%s %d\n", Op::name, Op::driver_calls);
        });
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s NAME op|floor|loop ITERATIONS | --list\n", argv[0]);
        return 2;
    }
    const long iterations = std::strtol(argv[3], nullptr, 10);
    if (std::strcmp(argv[1], "sprintf") == 0) return format_path(iterations);
    int status = -1;
    bench::for_each_operation([&](auto op) {
        using Op = decltype(op);
        if (status == -1 && std::strcmp(argv[1], Op::name) == 0) status = run<Op>(argv[2], iterations);
    });
    if (status == -1) {
        std::fprintf(stderr, "unknown operation %s (see --list)\n", argv[1]);
        return 2;
    }
    return status;
}
