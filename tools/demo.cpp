// The tour: a scripted session of every family on a throwaway simulated
// board, each step checked against what the default board gives.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>

#include "command.h"
#include "vesmora_sim.h"

namespace tool {

namespace {


// One step of the tour and what it must give on the default board: its
// exit code and, where the step prints a value, the line it prints
// (nullptr: not compared).
struct DemoStep {
    const char *comment;
    std::vector<std::string> args;
    int exit_code = 0;
    const char *output = nullptr;
};

const std::vector<DemoStep> &demo_steps() {
    static const std::vector<DemoStep> steps = {
        {"A 256-byte EEPROM answers at 0x50 on bus 0: write a register, read it back.",
         {"i2c", "set", "0", "0x50", "0x10", "0x5a"}, 0, ""},
        {nullptr, {"i2c", "get", "0", "0x50", "0x10"}, 0, "0x5a"},
        {"Scan bus 0 as i2cdetect does: only the EEPROM answers.", {"i2c", "detect", "0"}, 0, nullptr},
        {"A raw transfer: the first byte sets the EEPROM's address, the rest are stored from there.",
         {"i2c", "transfer", "0", "0x50", "--write", "0x20", "0xde", "0xad", "0xbe", "0xef"}, 0, ""},
        {"Write the address only, then read four bytes back in one transfer.",
         {"i2c", "transfer", "0", "0x50", "--write", "0x20", "--read", "4"}, 0, "0xde 0xad 0xbe 0xef"},
        {"An LM75 temperature sensor at 0x48 on bus 1: register 0 is the temperature (whole degrees in the "
         "first byte), register 1 the configuration.",
         {"i2c", "transfer", "1", "0x48", "--write", "0x00", "--read", "2"}, 0, "0x1b 0x80"},
        {nullptr, {"i2c", "set", "1", "0x48", "0x01", "0x02"}, 0, ""},
        {nullptr, {"i2c", "get", "1", "0x48", "0x01"}, 0, "0x02"},
        {"Nothing answers at 0x51: the driver NACKs and the operation fails with status 1.",
         {"i2c", "get", "0", "0x51", "0x00"}, 1, ""},
        {"With I2C access switched off (EnDisI2CBusFlag 0) no driver is called: status 11.",
         {"--i2c-off", "i2c", "get", "0", "0x50", "0x10"}, 1, ""},
        {"GPIO pin 0 (POWER_LED) is an output: switch it on and read it back.", {"gpio", "set", "0", "1"}, 0, ""},
        {nullptr, {"gpio", "get", "0"}, 0, "1"},
        {nullptr, {"gpio", "get", "0", "--direction"}, 0, "1"},
        {"Pins have the names the board file gives them; gpio info lists them as gpioinfo lists lines.",
         {"gpio", "get", "POWER_LED"}, 0, "1"},
        {nullptr, {"gpio", "info", "0", "1", "6"}, 0, nullptr},
        {"Pin 6 (POWER_BUTTON) is an input the board drives high; a low polarity inverts what it reads.",
         {"gpio", "get", "6"}, 0, "1"},
        {nullptr, {"gpio", "set", "6", "low", "--polarity"}, 0, ""},
        {nullptr, {"gpio", "get", "6"}, 0, "0"},
        {"An input's level belongs to the board: setting it fails with status 2.", {"gpio", "set", "6", "1"}, 1, ""},
        {"Fan 0 must be connected (PWM channel 0, tachometer channel 0) before its speed can be read or set.",
         {"fan", "get", "0"}, 1, ""},
        {nullptr, {"fan", "connect", "0", "0", "0"}, 0, ""},
        {nullptr, {"fan", "set", "0", "3000"}, 0, ""},
        {nullptr, {"fan", "get", "0"}, 0, "3000"},
        {"The tachometer never reads more than the fan's maximum (12000 rpm).", {"fan", "set", "0", "20000"}, 0, ""},
        {nullptr, {"fan", "get", "0"}, 0, "12000"},
        {"What the board knows of each fan: its connection, enables, the speed set and what the tachometer reads.",
         {"fan", "info"}, 0, nullptr},
        {"Fan 2's tachometer is broken: enabling its status reading fails, and the library says so.",
         {"fan", "connect", "2", "2", "2"}, 1, ""},
        {"PECI GetTemp from the CPU at 0x30, and from an address where no CPU answers.", {"peci", "temp"}, 0},
        {nullptr, {"peci", "temp", "0x31"}, 1, ""},
        {"The memory-map and ADC accessors answer a fixed 0 without touching hardware.", {"mmap", "read"}, 0,
         "0x00"},
        {nullptr, {"mmap", "write"}, 0, ""},
        {nullptr, {"adc", "read"}, 0, "0x00"},
    };
    return steps;
}

// Copies what is written to a stream into a string while it still reaches
// the stream, for as long as it lives.
class TeeBuffer : public std::streambuf {
public:
    explicit TeeBuffer(std::ostream &stream) : stream_(stream), target_(stream.rdbuf(this)) {}
    ~TeeBuffer() override { finish(); }
    TeeBuffer(const TeeBuffer &) = delete;
    TeeBuffer &operator=(const TeeBuffer &) = delete;

    // Restores the stream and returns what passed through.
    std::string finish() {
        if (target_ != nullptr) {
            stream_.rdbuf(target_);
            target_ = nullptr;
        }
        return copy_;
    }

protected:
    int overflow(int c) override {
        if (c == traits_type::eof()) return traits_type::not_eof(c);
        copy_.push_back(char(c));
        return target_->sputc(char(c));
    }
    std::streamsize xsputn(const char *s, std::streamsize n) override {
        copy_.append(s, size_t(n));
        return target_->sputn(s, n);
    }
    int sync() override { return target_->pubsync(); }

private:
    std::ostream &stream_;
    std::streambuf *target_;
    std::string copy_;
};

// The tour's throwaway state is removed on every way out the tool can
// catch: the end of the tour, an error, and the signals that end a tour
// early (Ctrl-C, kill, a closed pipe as in `vesmora demo | head -1`, a
// closed terminal). A state left by a tour killed otherwise (kill -9) is
// removed by the next tour.
Host::Remover scratch_remover = nullptr;

extern "C" void remove_scratch_and_die(int signal_number) {
    if (scratch_remover != nullptr) scratch_remover();
    // SA_RESETHAND restored the default action: end as the signal would.
    raise(signal_number);
}

class ScratchGuard {
public:
    explicit ScratchGuard(Host::Remover remover) {
        scratch_remover = remover;
        struct sigaction action {};
        action.sa_handler = remove_scratch_and_die;
        action.sa_flags = SA_RESETHAND | SA_NODEFER;
        sigemptyset(&action.sa_mask);
        for (int signal_number : kSignals) sigaction(signal_number, &action, nullptr);
    }
    ~ScratchGuard() {
        for (int signal_number : kSignals) signal(signal_number, SIG_DFL);
        if (scratch_remover != nullptr) scratch_remover();
        scratch_remover = nullptr;
    }
    ScratchGuard(const ScratchGuard &) = delete;
    ScratchGuard &operator=(const ScratchGuard &) = delete;

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGPIPE, SIGHUP};
};

int run_demo(Context &ctx) {
    // With --json only the steps' own objects are printed, one per line.
    const bool narrate = !ctx.options.json;
    std::string state = ctx.options.state;
    std::unique_ptr<ScratchGuard> scratch;
    if (state.empty()) {
        scratch = std::make_unique<ScratchGuard>(ctx.host.scratch_remover());
        state = ctx.host.scratch_state();
        if (narrate)
            std::cout << "# The tour runs on a throwaway board state in " << state.substr(0, state.rfind('/'))
                      << " (removed afterwards); your own board state is not touched.\n";
    } else if (narrate) {
        std::cout << "# The tour runs on the state file " << state << ", which it resets first.\n";
    }
    ctx.host.setup_board(ctx.options.board, state, VESMORA_SIM_RESET);
    Options step_options = ctx.options;
    std::vector<std::string> surprises;
    for (const DemoStep &step : demo_steps()) {
        if (narrate && step.comment) std::cout << "\n# " << step.comment << "\n";
        if (narrate) std::cout << "$ vesmora " << join(step.args) << std::endl;
        // What the step prints goes to the terminal as usual and is kept for
        // the comparison (in --json the objects differ, so only exit codes).
        TeeBuffer tee(std::cout);
        const int code = dispatch(step.args, &ctx.host, step_options);
        const std::string printed = tee.finish();
        std::string trimmed = printed;
        while (!trimmed.empty() && trimmed.back() == '\n') trimmed.pop_back();
        if (code != step.exit_code)
            surprises.push_back("`vesmora " + join(step.args) + "` exited " + std::to_string(code) + ", expected " +
                                std::to_string(step.exit_code));
        else if (narrate && step.output != nullptr && trimmed != step.output)
            surprises.push_back("`vesmora " + join(step.args) + "` printed \"" + trimmed + "\", expected \"" +
                                step.output + "\"");
    }
    fflush(stdout);
    scratch.reset();
    if (surprises.empty()) return 0;
    for (const std::string &surprise : surprises) say("demo: " + surprise);
    say("demo: " + std::to_string(surprises.size()) + " of " + std::to_string(demo_steps().size()) +
        " steps did not give what the tour expects of the default board");
    return kExitFailed;
}

}  // namespace

void add_demo(CLI::App &app, Choice &chosen) {
    app.add_subcommand("demo", "A short tour of every family on a throwaway simulated board")->callback([&chosen] {
        chosen.own_setup = true;
        chosen.command = run_demo;
    });
}

}  // namespace tool
