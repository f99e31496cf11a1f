// The cost of one vesmora command on the largest board the simulated board
// accepts: every driver call reads, changes and writes the whole state
// under its lock, so the state's size sets the cost of a command. Writes
// that board file (64 I2C devices: 8 EEPROMs of 64 KiB, the EEPROM limit
// together, and 56 LM75s; 256 pins, 256 fans, 8 PECI clients; every name
// 64 bytes that JSON must escape), runs each command several times as its
// own process and prints the wall time and the maximum resident set size
// of the slowest run. The target: under 0.2 s and 64 MiB.
//
//   vesmora_bench_largest_board TOOL [RUNS]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// 64 bytes that each take six in JSON (\u0001), the most a name can cost.
std::string costly_name() { return std::string(64, '\x01'); }

json largest_board() {
    json buses = json::array();
    int devices = 0;
    for (int bus = 0; devices < 64; ++bus) {
        json list = json::array();
        for (int k = 0; k < 8 && devices < 64; ++k, ++devices) {
            json d{{"address", 0x50 + k}, {"name", costly_name()}};
            if (devices < 8) d.update({{"type", "eeprom"}, {"size", 65536}});
            else d.update({{"type", "lm75"}});
            list.push_back(d);
        }
        buses.push_back({{"bus", bus}, {"devices", list}});
    }
    json pins = json::array();
    for (int pin = 0; pin < 256; ++pin) pins.push_back({{"pin", pin}, {"name", costly_name()}});
    json fans = json::array();
    for (int fan = 0; fan < 256; ++fan) fans.push_back({{"fan", fan}, {"name", costly_name()}});
    json peci = json::array();
    for (int client = 0; client < 8; ++client) peci.push_back({{"address", 0x30 + client}, {"name", costly_name()}});
    return {{"name", costly_name()},
            {"i2c", buses},
            {"gpio", {{"count", 256}, {"pins", pins}}},
            {"fans", {{"pwm_channels", 256}, {"tach_channels", 256}, {"fans", fans}}},
            {"peci", peci}};
}

struct Cost {
    double seconds = 0;
    long max_rss_kib = 0;
    int exit = -1;
};

Cost run(const std::vector<std::string> &args) {
    std::vector<char *> argv;
    std::vector<std::string> copy = args;
    for (std::string &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    fflush(stdout);
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen("/dev/null", "w", stdout)) _exit(127);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    Cost cost;
    cost.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    cost.max_rss_kib = usage.ru_maxrss;
    cost.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return cost;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s TOOL [RUNS]\n", argv[0]);
        return 2;
    }
    const std::string tool = argv[1];
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const fs::path dir = fs::temp_directory_path() / ("vesmora-largest-board-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string board = (dir / "board.json").string();
    const std::string state = (dir / "state.json").string();
    std::ofstream(board) << largest_board().dump();
    setenv("XDG_STATE_HOME", dir.c_str(), 1);

    const Cost reset = run({tool, "--board", board, "--state", state, "board", "reset"});
    if (reset.exit != 0) {
        fprintf(stderr, "board reset on the largest board failed (exit %d)\n", reset.exit);
        return 1;
    }
    printf("largest legal board: board file %ju bytes, state file %ju bytes\n", uintmax_t(fs::file_size(board)),
           uintmax_t(fs::file_size(state)));
    printf("%-44s %12s %14s\n", "command (slowest of the runs)", "wall time", "max RSS");
    const std::vector<std::vector<std::string>> commands = {
        {"i2c", "set", "0", "0x50", "0x10", "0x5a"},
        {"i2c", "transfer", "0", "0x50", "--write", "0xff", "0xf0", "--read", "256"},
        {"gpio", "get", "255"},
        {"--json", "board", "show"},
    };
    int status = 0;
    for (const auto &command : commands) {
        Cost worst;
        for (int k = 0; k < runs; ++k) {
            std::vector<std::string> args{tool, "--state", state};
            args.insert(args.end(), command.begin(), command.end());
            const Cost cost = run(args);
            if (cost.exit != 0) status = 1;
            if (cost.seconds > worst.seconds) worst.seconds = cost.seconds;
            if (cost.max_rss_kib > worst.max_rss_kib) worst.max_rss_kib = cost.max_rss_kib;
        }
        std::string text = "vesmora";
        for (const std::string &word : command) text += " " + word;
        printf("%-44s %10.1f ms %10.1f MiB\n", text.c_str(), worst.seconds * 1000, worst.max_rss_kib / 1024.0);
    }
    fs::remove_all(dir);
    return status;
}
