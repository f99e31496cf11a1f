// Writers killed with SIGKILL at random moments: rounds from a fixed seed,
// each round a group of concurrent `i2c set` writers killed at moments
// spread over the time one write takes on this build (an emulator or a
// sanitizer is slower). The spread follows what the rounds show: narrower
// when most writers finished before their moment (the test program runs
// slowly, under valgrind say), wider when nearly all died. After each round
// the state parses, every write that was acknowledged (exit 0) is there,
// and after one more successful command no temporary is left.
//
// How many kills land before their writer finishes depends on the
// machine's speed and load, not on the code: the rounds go on past the
// first 16 until 100 writers have been killed (at most 48 rounds), and the
// count is reported, not required.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_fixture.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using tool_test::read_file;
using tool_test::Result;
using tool_test::show;
using tool_test::ToolRunner;
using tool_test::ToolTest;

namespace {

// Native builds only: under the emulator one write takes about 40 times
// as long and the test a quarter of a minute, for the same code paths.
// Not under valgrind either: there this process starts the writers so
// slowly that each has finished before the next is started, the kills
// come too late (16 of 256), and valgrind checks only this process, not
// the writers, which the test is about.
TEST_F(ToolTest, WritersKilledAtRandomMomentsLoseNoAcknowledgedWrite) {
    if (std::string(VESMORA_TOOL_EMULATOR) != "")
        GTEST_SKIP() << "the crash test runs on the native builds only (the tool runs under an emulator here)";
    // The writers run natively whatever runs this program, so valgrind has
    // nothing to check here, and this program under it starts and kills
    // them too slowly to hit them at moments that matter.
    if (RUNNING_ON_VALGRIND)
        GTEST_SKIP() << "the crash test's writers are not under valgrind; it runs in the native builds";
    constexpr int kMinRounds = 16;
    constexpr int kMaxRounds = 48;
    constexpr int kWantedKills = 100;
    constexpr int kWriters = 16;
    std::mt19937 random(20250611);
    ASSERT_EQ(0, run("board reset").exit);

    const auto solo_start = Clock::now();
    for (int k = 0; k < 3; ++k) ASSERT_EQ(0, run("i2c set 0 0x50 0 0").exit);
    const auto write_time = (Clock::now() - solo_start) / 3;

    // register -> the values it may hold: the last acknowledged write's, and
    // those of writers killed since (killed after their rename, they landed)
    std::map<int, std::set<int>> allowed;
    int acknowledged = 0;
    int kills = 0;
    // At first within three solo write times: the window in which a writer
    // of a round still runs (it waits its turn for the lock).
    Clock::duration spread = write_time * 3;
    int round = 0;
    for (; round < kMaxRounds && (round < kMinRounds || kills < kWantedKills); ++round) {
        struct Writer {
            int reg, value;
            Clock::duration kill_at;  // after the writer's own start
            tool_test::Running running;
            Clock::time_point started;
        };
        std::vector<Writer> writers;
        std::uniform_int_distribution<long long> moment(0, spread.count());
        for (int k = 0; k < kWriters; ++k) {
            const int reg = (round % 8) * kWriters * 2 + k;  // distinct within a round
            const int value = 1 + round;                      // tells the rounds apart
            const Clock::duration kill_at(moment(random));
            tool_test::Running running = runner->start(
                with_state("i2c set 0 0x50 " + std::to_string(reg) + " " + std::to_string(value)));
            // Each writer's moment counts from its own start: starting sixteen
            // processes takes a while where the test program runs slowly
            // (under valgrind), and a moment counted from the round's start
            // would come after the later writers had finished.
            writers.push_back({reg, value, kill_at, std::move(running), Clock::now()});
        }
        std::vector<Writer *> by_moment;
        for (Writer &w : writers) by_moment.push_back(&w);
        std::sort(by_moment.begin(), by_moment.end(),
                  [](const Writer *a, const Writer *b) {
                      return a->started + a->kill_at < b->started + b->kill_at;
                  });
        for (Writer *w : by_moment) {
            std::this_thread::sleep_until(w->started + w->kill_at);
            kill(w->running.pid, SIGKILL);  // a writer that has exited is a zombie: no effect
        }
        int killed_in_round = 0;
        for (Writer &w : writers) {
            const Result r = ToolRunner::finish(w.running);
            if (r.exit == 128 + SIGKILL) {
                ++kills;
                ++killed_in_round;
                if (allowed.count(w.reg)) allowed[w.reg].insert(w.value);
            } else {
                ASSERT_EQ(0, r.exit) << "round " << round << "\n" << show(r);
                ++acknowledged;
                allowed[w.reg] = {w.value};
            }
        }
        ASSERT_NO_THROW(json::parse(read_file(state))) << "round " << round;
        if (killed_in_round < kWriters / 4) spread /= 2;
        if (killed_in_round > kWriters * 3 / 4) spread = spread * 3 / 2;

        // One more successful command (it moves the pointer, so it writes).
        const Result r = run("i2c transfer 0 0x50 --write 0 --read 256");
        ASSERT_EQ(0, r.exit) << show(r);
        std::vector<int> bytes;
        for (size_t at = 0; at + 4 <= r.out.size(); at += 5) bytes.push_back(std::stoi(r.out.substr(at, 4), nullptr, 16));
        ASSERT_EQ(256u, bytes.size()) << r.out;
        for (auto &[reg, values] : allowed) {
            EXPECT_TRUE(values.count(bytes[size_t(reg)]))
                << "round " << round << ": the acknowledged write to register " << reg << " is lost";
            values = {bytes[size_t(reg)]};
        }
        for (const auto &entry : fs::directory_iterator(dir))
            EXPECT_TRUE(entry.path() == state || entry.path().string() == state.string() + ".lock")
                << "round " << round << ": left behind: " << entry.path();
    }
    printf("crash test: %d writers in %d rounds, %d killed, %d acknowledged, one write %.1f ms%s\n",
           round * kWriters, round, kills, acknowledged,
           std::chrono::duration<double, std::milli>(write_time).count(),
           kills < kWantedKills ? " (fewer kills than wanted: most writers finished before their moment)" : "");
    // Whatever the speed, a round whose writers nearly all finished halves
    // the spread, down to killing each writer as it starts.
    EXPECT_GT(kills, 0) << "no writer was killed before it finished, so no crash was tested";
}

}  // namespace
