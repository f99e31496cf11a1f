// Stand-in I2C driver library: records each call, answers from the recorder.
#include <algorithm>
#include <cstring>

#include "i2c_driver.h"
#include "standin_define.h"

namespace {

// Copies of the bytes handed over, for counts a test can mean; a hostile
// count is recorded as a count only.
constexpr int32_t kMaxCopied = 4096;

std::vector<uint8_t> copy_bytes(const uint8_t *bytes, int32_t count) {
    if (bytes == nullptr || count <= 0 || count > kMaxCopied) return {};
    return std::vector<uint8_t>(bytes, bytes + count);
}

}  // namespace

namespace standin::by_hand {

int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf, uint8_t *read_buf,
                      int32_t write_len, int32_t read_len) {
    standin::Call call{"i2c_writeread", {addr, write_len, read_len}, path ? path : "",
                       copy_bytes(write_buf, write_len), read_buf};
    standin::Answer answer = standin::record(call);
    if (read_len > 0 && read_buf != nullptr) {
        const size_t n = std::min(answer.bytes.size(), static_cast<size_t>(read_len));
        std::copy_n(answer.bytes.begin(), n, read_buf);
    }
    return answer.result;
}

int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                         int32_t write_len) {
    standin::Call call{"i2c_master_write", {addr, write_len}, path ? path : "",
                       copy_bytes(write_buf, write_len), nullptr};
    return standin::record(call).result;
}

}  // namespace standin::by_hand

VESMORA_I2C_DRIVER_FUNCTIONS(STANDIN_DEFINE)
