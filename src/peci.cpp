/*
 * PECI temperature read through one 48-byte command block.
 */
#include <string.h>

#include "internal.h"
#include "peci_driver.h"

VESMORA_EXPORT int32_t peci_read_temp(hw_request *req) {
    // Zeroed first, so that no stale stack bytes reach the driver library.
    uint8_t peci_cmd_block[PECI_CMD_BLOCK_SIZE];
    memset(peci_cmd_block, 0, sizeof peci_cmd_block);
    peci_cmd_block[PECI_BLOCK_REQ0] = req->peci_req0;
    peci_cmd_block[PECI_BLOCK_REQ1] = req->peci_req1;
    peci_cmd_block[PECI_BLOCK_REQ2] = req->peci_req2;
    peci_cmd_block[PECI_BLOCK_REPLY_COUNT] = req->peci_reply_len;
    if (driver_failed(issue_peci_cmd(peci_cmd_block))) return fail_with(req, HW_STATUS_FAILED);
    // The reply count is the one the driver left in byte 23, not the length
    // we put there. A count n passes n - 1 bytes (none for 0 or 1); a count
    // above 24 would run past the block, so the copy stops at its end.
    int32_t count = static_cast<int32_t>(peci_cmd_block[PECI_BLOCK_REPLY_COUNT]) - 1;
    if (count > PECI_REPLY_AREA_SIZE) count = PECI_REPLY_AREA_SIZE;
    uint8_t *out = req->read_buf;
    for (int32_t k = 0; k < count; ++k) out[k] = peci_cmd_block[PECI_BLOCK_REPLY_AREA + k];
    return 0;
}
