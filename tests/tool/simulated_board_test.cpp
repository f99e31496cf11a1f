// The simulated board's driver functions called in this process, as a host
// that loads libvesmora_sim.so calls them: requests that libvesmora's own
// operations never make, but that a host may.
#include <dlfcn.h>
#include <sys/wait.h>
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

}  // namespace
}  // namespace tool_test
