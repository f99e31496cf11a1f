// An emulated kernel behind the libraries' system-call layer: i2c-dev
// adapters with simple register devices, GPIO chips with the uAPI v2 line
// requests, and inotify on their device files. Linked in place of
// linux/syscalls.cpp, so every system call of the libraries lands here: those
// on the emulated devices are answered and logged, the rest (the fake sysfs
// trees, the configuration) go on to the real kernel. And any one of them,
// counted from inject(), can be made to fail.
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

void reset();  // no devices, no descriptors, no log, nothing injected
Adapter &add_i2c(const std::string &path, dev_t rdev);
// An adapter that has `registers` at `address` from its first moment (for
// a test whose threads are calling while it comes).
void add_i2c(const std::string &path, dev_t rdev, int address, const Registers &registers);
Chip &add_chip(const std::string &path, const std::string &label, size_t lines);
void add_file(const std::string &path);  // a regular file where a device might be
// The device file goes; open descriptors stay (their link count is 0), and
// inotify watches of it see IN_ATTRIB. A device added again at the path is
// another file.
void remove(const std::string &path);
bool exists(const std::string &path);  // an emulated device file is there
Adapter &adapter(const std::string &path);
Chip &chip(const std::string &path);
int open_descriptors();                     // of the emulated kernel
int descriptors_of(const std::string &path);  // open on that device file
int all_descriptors();                      // the emulated kernel's and the process's own

// Counts the calling thread's system calls from now on (those of the
// library's own threads are not counted); call `nth` (from 1) fails with
// `err` and has no other effect (0: none fails). counted() names the calls
// counted ("open /x/dev/i2c-1", "ioctl I2C_RDWR", "pread", …),
// failed_call() the one failed ("" none).
void inject(int nth, int err);
std::vector<std::string> counted();
std::string failed_call();
void stop_injecting();

// hold_transfers(true): the next I2C_RDWR waits, outside the emulated
// kernel's lock, until hold_transfers(false) (10 s at most), as a transfer
// in progress on a slow bus does; transfer_held() says one is waiting.
void hold_transfers(bool on);
bool transfer_held();

}  // namespace fake
