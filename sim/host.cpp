// What a host asks of the simulated board besides the driver functions: the
// setup, the state shown, the reason a driver call failed, and a throwaway
// state. Declared in vesmora_sim.h.
#include <cstdio>
#include <cstring>
#include <string>

#include "board.h"
#include "store.h"
#include "vesmora_sim.h"

#define SIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Copies `text` into `message`, cut at a character boundary when it does not
// fit (a cut inside a UTF-8 sequence would leave an invalid byte).
void put(const std::string &text, char *message, size_t size) {
    if (message == nullptr || size == 0) return;
    size_t n = text.size() < size - 1 ? text.size() : size - 1;
    if (n < text.size())
        while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
    std::memcpy(message, text.data(), n);
    message[n] = '\0';
}

// Runs one export's work: its answer, or -1 with the reason in `message`
// when it throws. No exception may leave the shared object for the host.
template <typename Work>
int guarded(char *message, size_t size, Work work) {
    try {
        return work();
    } catch (const std::exception &e) {
        put(e.what(), message, size);
    } catch (...) {
        put("unexpected failure", message, size);
    }
    return -1;
}

}  // namespace

SIM_EXPORT int vesmora_sim_setup(const char *board_file, const char *state_file, unsigned flags,
                                 char *message, size_t message_size) {
    return guarded(message, message_size, [&] {
        sim::configure(board_file ? board_file : "", state_file ? state_file : "",
                       (flags & VESMORA_SIM_QUIET) != 0);
        sim::open_state((flags & VESMORA_SIM_RESET) != 0);
        put(sim::state_path(), message, message_size);
        return 0;
    });
}

SIM_EXPORT int vesmora_sim_show(unsigned flags, vesmora_sim_write_fn write, void *context, char *message,
                                size_t message_size) {
    return guarded(message, message_size, [&] {
        std::string text;
        sim::with_state([&](sim::State &state, bool &) {
            text = (flags & VESMORA_SIM_SHOW_JSON) ? sim::state_text(state) : sim::describe(state, sim::state_path());
        });
        if (write != nullptr) write(context, text.data(), text.size());
        return 0;
    });
}

SIM_EXPORT int vesmora_sim_inventory(vesmora_sim_write_fn write, void *context, char *message,
                                     size_t message_size) {
    return guarded(message, message_size, [&] {
        std::string text;
        sim::with_state([&](sim::State &state, bool &) { text = sim::inventory_text(state); });
        if (write != nullptr) write(context, text.data(), text.size());
        return 0;
    });
}

SIM_EXPORT int vesmora_sim_failure(char *message, size_t message_size) {
    try {
        const std::string reason = sim::take_failure();
        if (reason.empty()) return 0;
        put(reason, message, message_size);
        return 1;
    } catch (...) {
        put("unexpected failure", message, message_size);
        return 1;
    }
}

SIM_EXPORT int vesmora_sim_scratch(char *path, size_t path_size) {
    return guarded(path, path_size, [&] {
        put(sim::create_scratch_state(), path, path_size);
        return 0;
    });
}

SIM_EXPORT void vesmora_sim_scratch_remove(void) { sim::remove_scratch_state(); }
