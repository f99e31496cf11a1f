// The tool as host firmware: loads the driver libraries and libvesmora the
// way a BMC's firmware process does, and calls one export per request.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "driver_list.h"
#include "vesmora.h"
#include "vesmora_sim.h"

namespace tool {

// The libraries could not be loaded or the board state cannot be used.
struct HostError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// The driver libraries, one per family of the driver list, in its order.
enum class Family {
#define TOOL_FAMILY(family) family,
    VESMORA_DRIVER_FAMILIES(TOOL_FAMILY)
#undef TOOL_FAMILY
};

#define TOOL_FAMILY_ONE(family) +1
constexpr int kFamilyCount = 0 VESMORA_DRIVER_FAMILIES(TOOL_FAMILY_ONE);
#undef TOOL_FAMILY_ONE

// A family's name in the driver list: "i2c", "gpio", "fan" or "peci".
inline const char *family_name(Family family) {
#define TOOL_FAMILY_NAME(family) #family,
    static const char *const names[] = {VESMORA_DRIVER_FAMILIES(TOOL_FAMILY_NAME)};
#undef TOOL_FAMILY_NAME
    return names[int(family)];
}

struct HostOptions {
    std::vector<std::string> drivers;  // empty: the simulated board
    std::string library = "libvesmora.so.1";
    // The families whose functions the driver libraries must define (empty:
    // all of them); the trace library stands in for the others.
    std::vector<Family> families;
    bool trace = false;  // the trace lines on standard error as the calls return
};

// One driver call that an export made, as the trace library logged it.
struct DriverCall {
    std::string function;
    Family family = Family::i2c;
    int32_t result = 0;
    bool defined = true;  // false: no driver library defines the function
    std::string line;     // the trace line
    std::string detail;   // why it failed, as its driver library says (the Linux ones), or ""

    // Failed as libvesmora judges it: I2C by its sign, the others at exactly -1.
    bool failed() const { return family == Family::i2c ? result < 0 : result == -1; }
    // "i2c_writeread returned -6 (No such device or address)"; I2C results
    // are negative errnos, the others plain numbers. With the driver
    // library's own reason: "get_fan_speed returned -1 (fan 0 (max31785):
    // /sys/class/hwmon/hwmon2/fan1_input: Permission denied)".
    std::string reason() const;
};

// What one call of an export gave.
struct Outcome {
    int32_t result = 0;
    std::vector<std::string> messages;  // the library's own lines on standard output
    std::vector<DriverCall> calls;      // the driver calls it made, in order
    // Why the drivers could not be used at all, if so: the simulated
    // board's state, or a Linux driver library's configuration (exit 3).
    std::string board_failure;
};

class Host {
public:
    void load(const HostOptions &options);  // throws HostError

    // True when a loaded driver library is the simulated board.
    bool simulated() const { return setup_ != nullptr; }
    // True when the simulated board serves every function of `family`
    // (the first loaded driver library that defines each is the board).
    bool simulated(Family family) const { return simulated_family_[int(family)]; }

    // The driver library that serves `family`, as it was named (empty when
    // none does), and whether it is the open Linux library of that family
    // (it says so: it exports the Linux libraries' own functions,
    // linux/vesmora_linux.h), whose bus and pin numbers are the kernel's.
    const std::string &family_library(Family family) const { return family_library_[int(family)]; }
    bool linux_driver(Family family) const;
    // A symbol of the driver library that serves `family` (the first that
    // defines its functions), or null: the Linux libraries' own functions.
    void *family_symbol(Family family, const char *name) const;
    // What the Linux driver library serving `family` says of its last
    // failure (vesmora_linux_<family>_last_failure): its kind, and its
    // reason in `reason`; VESMORA_LINUX_NO_FAILURE on other drivers.
    int linux_failure(Family family, std::string &reason) const;

    // The loaded libvesmora's soname and path.
    std::string library_soname() const;
    std::string library_path() const;

    // Chooses and opens the simulated board's state (see vesmora_sim.h);
    // returns the state file's path. The board reports its failures to the
    // tool, not to standard error. Throws HostError.
    std::string setup_board(const std::string &board_file, const std::string &state_file,
                            unsigned flags);

    // The board and its state as the simulated board describes them: a
    // summary, or the state as JSON text. Throws HostError.
    std::string show_board(bool as_json);

    // The board's pins and fans as JSON text (vesmora_sim_inventory).
    // Throws HostError.
    std::string board_inventory();

    // A throwaway state for this process (vesmora_sim_scratch); returns its
    // path. Throws HostError.
    std::string scratch_state();

    // Removes the throwaway state; async-signal-safe, null without a board.
    using Remover = void (*)();
    Remover scratch_remover() const { return sim_.scratch_remove; }

    void set_i2c_enabled(bool on);

    // Calls export `name` with `req`. The library's lines on standard output
    // are collected, not shown, and so is every driver call it made.
    Outcome call(const char *name, hw_request &req);

private:
    using Export = int32_t (*)(hw_request *);

    // The simulated board's functions for hosts (vesmora_sim.h).
    struct SimFunctions {
        vesmora_sim_setup_fn setup = nullptr;
        vesmora_sim_show_fn show = nullptr;
        vesmora_sim_inventory_fn inventory = nullptr;
        vesmora_sim_failure_fn failure = nullptr;
        vesmora_sim_scratch_fn scratch = nullptr;
        vesmora_sim_scratch_remove_fn scratch_remove = nullptr;
    };

    void *open(const std::string &name);
    void open_trace(bool show);
    void find_sim_functions(void *handle, const std::string &name);
    void check_driver_functions(const std::vector<void *> &handles, const std::vector<std::string> &names,
                                void *sim_handle, const std::vector<Family> &families);
    std::vector<DriverCall> take_calls();
    // Each family's last failed call of `outcome` gets its Linux driver
    // library's reason, and a configuration the library cannot use becomes
    // the outcome's setup failure (exit 3).
    void add_linux_reasons(Outcome &outcome) const;

    void *library_ = nullptr;
    int32_t *flag_ = nullptr;
    SimFunctions sim_;
    const void *setup_ = nullptr;  // non-null once the simulated board is found
    bool simulated_family_[kFamilyCount] = {};
    std::string family_library_[kFamilyCount];
    void *family_handle_[kFamilyCount] = {};  // the library serving each family
};

// Human name of a status code, e.g. "operation failed".
std::string status_name(int32_t status);

// A Linux driver library whose configuration it cannot use, with the
// library's `reason`, as the tool reports it (exit 3).
std::string linux_unusable(Family family, const std::string &reason);

}  // namespace tool
