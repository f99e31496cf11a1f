/* No-op PECI driver: every command succeeds with a reply count of 5 and
 * leaves the reply area as it found it. */
#include "peci_driver.h"

int32_t issue_peci_cmd(uint8_t *peci_cmd_block) {
    peci_cmd_block[PECI_BLOCK_REPLY_COUNT] = 5;
    return 0;
}
