// The simulated board's driver functions called in this process, as a host
// that loads libvesmora_sim.so calls them: requests that libvesmora's own
// operations never make, but that a host may.
#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "peci_driver.h"
#include "tool_fixture.h"
#include "vesmora_sim.h"

namespace tool_test {
namespace {

// A Ping() carries no data: the board answers the completion code alone,
// and copies no reply bytes (from no buffer: undefined behaviour, which the
// sanitizer build stops at). In a child process, so that the board set up
// here is not the one later tests of this process load.
TEST_F(ToolTest, SimulatedPeciAnswersPingWithTheCompletionCodeAlone) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void *board = dlopen(VESMORA_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        auto setup = board ? reinterpret_cast<vesmora_sim_setup_fn>(dlsym(board, VESMORA_SIM_SETUP_SYMBOL)) : nullptr;
        auto issue = board ? reinterpret_cast<int32_t (*)(uint8_t *)>(dlsym(board, "issue_peci_cmd")) : nullptr;
        char message[1024] = "";
        if (setup == nullptr || issue == nullptr ||
            setup(nullptr, state.c_str(), VESMORA_SIM_QUIET, message, sizeof message) != 0)
            _exit(10);
        uint8_t block[PECI_CMD_BLOCK_SIZE];
        memset(block, 0xee, sizeof block);
        block[PECI_BLOCK_CLIENT] = PECI_FIRST_CLIENT;  // CPU 0
        block[PECI_BLOCK_COMMAND] = PECI_CMD_PING;
        block[PECI_BLOCK_WRITE_LEN] = PECI_PING_WRITE_LEN;
        block[PECI_BLOCK_REPLY_COUNT] = 1;
        if (issue(block) != 0) _exit(11);
        if (block[PECI_BLOCK_REPLY_COUNT] != 1) _exit(12);
        if (block[PECI_BLOCK_COMPLETION] != 0x40) _exit(13);  // passed
        if (block[PECI_BLOCK_REPLY_AREA] != 0xee) _exit(14);  // no reply byte written
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no board, 11: Ping failed, 12: reply count, 13: completion code, "
                                         "14: a reply byte written";
}

double seconds_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

using transfer_fn = int32_t (*)(const char *, int32_t, const uint8_t *, uint8_t *, int32_t, int32_t);

struct SlowRead {
    transfer_fn transfer;
    int32_t result;
    double ended;
};

void *read_slow_lm75(void *argument) {
    auto *read = static_cast<SlowRead *>(argument);
    const uint8_t pointer = 0;
    uint8_t bytes[2] = {0, 0};
    read->result = read->transfer("/dev/i2c1", 0x48, &pointer, bytes, 1, 2);
    read->ended = seconds_now();
    return nullptr;
}

// A device's delay_ms (the slow-device fixture) holds back the calls made
// to it, and only those: a call to another device of the board, made while
// the slow one waits, ends first, because the wait comes after the board's
// lock is released. Only the order is judged (the fast call does one
// read-change-write, the slow one lasts 2 s), so a slow machine holds too.
TEST_F(ToolTest, SimulatedSlowDeviceDelaysOnlyItsOwnCalls) {
    const fs::path board = dir / "slow.json";
    write_file(board, R"({"name": "slow", "i2c": [
        {"bus": 0, "devices": [{"address": "0x50", "type": "eeprom", "name": "fast"}]},
        {"bus": 1, "devices": [{"address": "0x48", "type": "lm75", "name": "slow", "delay_ms": 2000}]}]})");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        void *library = dlopen(VESMORA_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        auto setup = library ? reinterpret_cast<vesmora_sim_setup_fn>(dlsym(library, VESMORA_SIM_SETUP_SYMBOL))
                             : nullptr;
        auto transfer = library ? reinterpret_cast<transfer_fn>(dlsym(library, "i2c_writeread")) : nullptr;
        char message[1024] = "";
        if (setup == nullptr || transfer == nullptr ||
            setup(board.c_str(), state.c_str(), VESMORA_SIM_QUIET, message, sizeof message) != 0)
            _exit(10);
        SlowRead slow{transfer, -1, 0};
        const double began = seconds_now();
        pthread_t thread;
        if (pthread_create(&thread, nullptr, read_slow_lm75, &slow) != 0) _exit(11);
        const timespec pause{0, 100 * 1000 * 1000};  // the slow call is under way
        nanosleep(&pause, nullptr);
        const uint8_t offset = 0;
        uint8_t byte = 0;
        if (transfer("/dev/i2c0", 0x50, &offset, &byte, 1, 1) != 0) _exit(12);
        const double fast_ended = seconds_now();
        pthread_join(thread, nullptr);
        if (slow.result != 0) _exit(13);
        if (slow.ended - began < 2.0) _exit(14);  // it answered after its delay
        if (fast_ended >= slow.ended) _exit(15);  // the other device did not wait for it
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(0, WEXITSTATUS(status)) << "10: no board, 11: no thread, 12: the fast read failed, 13: the slow read "
                                         "failed, 14: the slow read ended before its delay, 15: the fast read "
                                         "waited for the slow one";
    // The delay is part of the board's description: `board show` names it.
    const Result shown = run("--board " + board.string() + " board show");
    EXPECT_NE(std::string::npos, shown.out.find("slow, answers after 2000 ms")) << show(shown);
}

}  // namespace
}  // namespace tool_test
