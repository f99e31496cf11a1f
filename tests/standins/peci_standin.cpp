// Stand-in PECI driver library: records the command block as received and
// writes the answer's bytes into it.
#include <algorithm>

#include "peci_driver.h"
#include "standin_define.h"

namespace standin::by_hand {

int32_t issue_peci_cmd(uint8_t *peci_cmd_block) {
    standin::Call call{"issue_peci_cmd", {},  "",
                       std::vector<uint8_t>(peci_cmd_block, peci_cmd_block + PECI_CMD_BLOCK_SIZE),
                       peci_cmd_block};
    standin::Answer answer = standin::record(call);
    for (size_t i = 0; i < answer.bytes.size() && answer.offset + i < PECI_CMD_BLOCK_SIZE; ++i)
        peci_cmd_block[answer.offset + i] = answer.bytes[i];
    return answer.result;
}

}  // namespace standin::by_hand

VESMORA_PECI_DRIVER_FUNCTIONS(STANDIN_DEFINE)
