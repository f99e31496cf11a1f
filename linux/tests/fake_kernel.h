// An emulated kernel behind the I2C and GPIO libraries' system-call layer:
// i2c-dev adapters with simple register devices, and GPIO chips with the
// uAPI v2 line requests. Linked in place of linux/syscalls.cpp, so every open,
// stat and ioctl of the I2C and GPIO code lands here and is logged.
#pragma once

#include <sys/types.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace fake {

// A device of 256 byte registers: the first byte written sets the pointer,
// the bytes after it are stored from there; reads go on from the pointer.
struct Registers {
    std::array<uint8_t, 256> bytes{};
    uint8_t pointer = 0;
};

struct Adapter {
    unsigned long funcs = 0;
    int nack_errno = 6;     // ENXIO, as the aspeed controller; i2c-stub answers ENODEV
    std::set<int> claimed;  // addresses a kernel driver has bound: I2C_SLAVE answers EBUSY
    std::map<int, Registers> devices;
};

struct Line {
    std::string name;
    bool output = false;
    bool active_low = false;  // while requested
    bool driven = false;      // the physical level an output drives
    bool board = false;       // the physical level the board drives onto an input
    std::string consumer;     // "" while free
    bool kernel = false;      // held by the kernel without a name (a pin muxed to another function)
};

struct Chip {
    std::string label;
    std::vector<Line> lines;
};

// One system call as the libraries made it, e.g. "open /dev/i2c-1",
// "ioctl I2C_RDWR", "ioctl GPIO_V2_GET_LINE", "stat /dev/i2c1".
std::vector<std::string> calls();
size_t count(const std::string &call);  // calls that are `call`, or it and an argument
void clear_calls();

// The I2C_RDWR messages of the last such call: "w 0x50 [10 5a]", "r 0x50 4".
std::vector<std::string> last_messages();
// The last I2C_SMBUS call: "read byte_data cmd=0x10", "write word_data cmd=0x10 word=0x1234", …
std::string last_smbus();

void reset();  // no devices, no descriptors, no log
Adapter &add_i2c(const std::string &path, dev_t rdev);
Chip &add_chip(const std::string &path, const std::string &label, size_t lines);
void add_file(const std::string &path);  // a regular file where a device might be
void remove(const std::string &path);  // the device file goes; open descriptors stay
Adapter &adapter(const std::string &path);
Chip &chip(const std::string &path);
int open_descriptors();

}  // namespace fake
