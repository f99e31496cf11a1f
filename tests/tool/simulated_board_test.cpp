// The simulated board's driver functions called in this process, as a host
// that loads libvesmora_sim.so calls them: requests that libvesmora's own
// operations never make, but that a host may.
#include <dlfcn.h>

#include <cstring>

#include "peci_driver.h"
#include "tool_fixture.h"
#include "vesmora_sim.h"

namespace tool_test {
namespace {

// A Ping() carries no data: the board answers the completion code alone,
// and copies no reply bytes (from no buffer: undefined behaviour, which the
// sanitizer build stops at).
TEST_F(ToolTest, SimulatedPeciAnswersPingWithTheCompletionCodeAlone) {
    void *board = dlopen(VESMORA_SIM_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(board, nullptr) << dlerror();
    auto setup = reinterpret_cast<vesmora_sim_setup_fn>(dlsym(board, VESMORA_SIM_SETUP_SYMBOL));
    auto issue = reinterpret_cast<int32_t (*)(uint8_t *)>(dlsym(board, "issue_peci_cmd"));
    ASSERT_TRUE(setup != nullptr && issue != nullptr);
    char message[1024] = "";
    ASSERT_EQ(setup(nullptr, state.c_str(), VESMORA_SIM_QUIET, message, sizeof message), 0) << message;
    uint8_t block[PECI_CMD_BLOCK_SIZE];
    memset(block, 0xee, sizeof block);
    block[PECI_BLOCK_REQ0] = 0x30;  // CPU 0
    block[PECI_BLOCK_REQ0 + 1] = 0x00;  // Ping()
    block[PECI_BLOCK_REQ0 + 2] = 0;
    block[PECI_BLOCK_REPLY_COUNT] = 1;
    EXPECT_EQ(issue(block), 0);
    EXPECT_EQ(block[PECI_BLOCK_REPLY_COUNT], 1);
    EXPECT_EQ(block[PECI_BLOCK_REPLY_AREA - 1], 0x40);
    EXPECT_EQ(block[PECI_BLOCK_REPLY_AREA], 0xee);
}

}  // namespace
}  // namespace tool_test
