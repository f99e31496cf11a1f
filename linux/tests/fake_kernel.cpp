/*
 * Plays the kernel for the driver libraries by defining their open, close, ioctl and stat over
 * tables in memory. A test puts adapters, chips or plain files at paths. Opening a path makes a
 * descriptor that shares the adapter or chip behind it, and ioctl picks the I2C or GPIO handler by
 * which of the two it holds; a GPIO line request adds a descriptor of its own. Every call is
 * logged, and the last I2C transfer and SMBus call are kept as text for tests to compare. All of
 * this is global state under one lock, so tests need reset() between them.
 */
#include "fake_kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <string.h>

#include <cstdio>
#include <memory>
#include <mutex>

#include "syscalls.h"

namespace fake {
namespace {

// What exists at a path. A device has either an adapter or a chip; a regular file has neither and
// cannot be opened.
struct Node {
    dev_t rdev;
    bool is_file;  // a regular file, not a device
    std::shared_ptr<Adapter> adapter;
    std::shared_ptr<Chip> chip;
};

// An open file. The shared pointers keep the adapter or chip alive after its path is removed, so
// descriptors already open go on working.
struct Descriptor {
    std::shared_ptr<Adapter> adapter;  // an i2c-dev file
    std::shared_ptr<Chip> chip;        // a chip, or a line request on it
    // The address chosen with I2C_SLAVE or I2C_SLAVE_FORCE, kept per descriptor; -1 until then,
    // when SMBus calls fail with EINVAL.
    int address = -1;
    bool request = false;
    uint32_t offset = 0;
};

// Guards all the variables below. The functions outside the anonymous namespace take it, and the
// helpers inside expect it to be held.
std::recursive_mutex g_lock;
std::map<std::string, Node> g_nodes;
std::map<int, Descriptor> g_fds;
// Only ever counts up, and reset() leaves it alone, so a descriptor that was closed or dates from
// before a reset gives EBADF and never reaches a newer one.
int g_next_fd = 1000;
std::vector<std::string> g_calls;
std::vector<std::string> g_messages;
std::string g_smbus;

// Pads to two digits, so 5 becomes 0x05. Callers that list bytes cut off the first two characters.
std::string hex(unsigned v) {
    char b[16];
    snprintf(b, sizeof b, "0x%02x", v);
    return b;
}

int fail(int err) {
    errno = err;
    return -1;
}

// These names go into the call log as "ioctl NAME", which is what count() matches against.
const char *request_name(unsigned long request) {
    switch (request) {
        case I2C_FUNCS: return "I2C_FUNCS";
        case I2C_RDWR: return "I2C_RDWR";
        case I2C_SLAVE: return "I2C_SLAVE";
        case I2C_SLAVE_FORCE: return "I2C_SLAVE_FORCE";
        case I2C_SMBUS: return "I2C_SMBUS";
        case GPIO_GET_CHIPINFO_IOCTL: return "GPIO_GET_CHIPINFO";
        case GPIO_V2_GET_LINEINFO_IOCTL: return "GPIO_V2_GET_LINEINFO";
        case GPIO_V2_GET_LINE_IOCTL: return "GPIO_V2_GET_LINE";
        case GPIO_V2_LINE_SET_CONFIG_IOCTL: return "GPIO_V2_LINE_SET_CONFIG";
        case GPIO_V2_LINE_GET_VALUES_IOCTL: return "GPIO_V2_LINE_GET_VALUES";
        default: return "unknown";
    }
}

// ---- i2c-dev ------------------------------------------------------------------------

int i2c_msg_transfer(Adapter &a, const i2c_msg &m) {
    // The limit i2c-dev itself sets for one message.
    if (m.len > 8192) return fail(EINVAL);
    auto it = a.devices.find(m.addr);
    // A write of two bytes to address 0x50 is logged as "w 0x50 [10 aa]" and a read of four as "r
    // 0x50 4".
    std::string text = std::string(m.flags & I2C_M_RD ? "r " : "w ") + hex(m.addr);
    if (m.flags & I2C_M_RD) {
        text += " " + std::to_string(m.len);
    } else {
        text += " [";
        for (int k = 0; k < m.len; ++k) text += (k ? " " : "") + hex(m.buf[k]).substr(2);
        text += "]";
    }
    // Logged before the device is looked up, so a message that nobody acknowledges still shows up
    // as the last one.
    g_messages.push_back(text);
    if (it == a.devices.end()) return fail(a.nack_errno);
    Registers &r = it->second;
    if (m.flags & I2C_M_RD) {
        for (int k = 0; k < m.len; ++k) m.buf[k] = r.bytes[r.pointer++];
    } else if (m.len > 0) {
        // The first byte written selects the register and the rest are stored from there: [10 aa
        // bb] puts aa at 0x10 and bb at 0x11. A write of one byte only moves the pointer, which is
        // how a read in the next message gets its start. An empty write changes nothing but still
        // fails if no device answers.
        r.pointer = m.buf[0];
        for (int k = 1; k < m.len; ++k) r.bytes[r.pointer++] = m.buf[k];
    }
    return 0;
}

int i2c_ioctl(Descriptor &d, unsigned long request, void *arg) {
    Adapter &a = *d.adapter;
    switch (request) {
        case I2C_FUNCS: *static_cast<unsigned long *>(arg) = a.funcs; return 0;
        case I2C_SLAVE:
        case I2C_SLAVE_FORCE: {
            // For these requests the argument is the address itself, not a pointer to it.
            const unsigned long address = reinterpret_cast<uintptr_t>(arg);
            if (address > 0x7f) return fail(EINVAL);
            // An address claimed by a kernel driver is refused to I2C_SLAVE only; I2C_SLAVE_FORCE
            // gets it all the same.
            if (request == I2C_SLAVE && a.claimed.count(int(address))) return fail(EBUSY);
            d.address = int(address);
            return 0;
        }
        case I2C_RDWR: {
            if (!(a.funcs & I2C_FUNC_I2C)) return fail(EOPNOTSUPP);
            auto *data = static_cast<i2c_rdwr_ioctl_data *>(arg);
            if (data->nmsgs == 0 || data->nmsgs > I2C_RDWR_IOCTL_MAX_MSGS) return fail(EINVAL);
            // Cleared after the checks, so a refused request leaves the messages of the one
            // before.
            g_messages.clear();
            // Stops at the first failing message; what the earlier ones wrote stays in the
            // registers.
            for (uint32_t k = 0; k < data->nmsgs; ++k)
                if (i2c_msg_transfer(a, data->msgs[k]) < 0) return -1;
            return int(data->nmsgs);
        }
        case I2C_SMBUS: {
            auto *s = static_cast<i2c_smbus_ioctl_data *>(arg);
            // Indexed by the SMBus size code, from 0 for quick to 8 for I2C block data, so the
            // order must not change.
            static const char *const sizes[] = {"quick", "byte", "byte_data", "word_data", "proc_call",
                                                "block_data", "i2c_block_broken", "block_proc_call",
                                                "i2c_block_data"};
            const bool read = s->read_write == I2C_SMBUS_READ;
            // The description is built before the address and the device are checked, so failed
            // calls are recorded too. A byte write reads "write byte_data cmd=0x10 byte=0x2a".
            g_smbus = std::string(read ? "read " : "write ") + (s->size <= 8 ? sizes[s->size] : "?");
            if (s->size != I2C_SMBUS_QUICK) g_smbus += " cmd=" + hex(s->command);
            if (!read && s->size == I2C_SMBUS_BYTE_DATA) g_smbus += " byte=" + hex(s->data->byte);
            if (!read && s->size == I2C_SMBUS_WORD_DATA) g_smbus += " word=" + hex(s->data->word);
            if (s->size == I2C_SMBUS_I2C_BLOCK_DATA) g_smbus += " len=" + std::to_string(s->data->block[0]);
            if (!read && s->size == I2C_SMBUS_I2C_BLOCK_DATA) {
                g_smbus += " [";
                // The length is checked only further down, so the loop needs its own bound of 32
                // to stay inside the block.
                for (int k = 1; k <= s->data->block[0] && k <= 32; ++k) g_smbus += (k > 1 ? " " : "") + hex(s->data->block[k]).substr(2);
                g_smbus += "]";
            }
            if (d.address < 0) return fail(EINVAL);
            auto it = a.devices.find(d.address);
            if (it == a.devices.end()) return fail(a.nack_errno);
            Registers &r = it->second;
            switch (s->size) {
                case I2C_SMBUS_QUICK: return 0;
                case I2C_SMBUS_BYTE:
                    // A plain byte read goes on from the current register. A plain byte write
                    // carries its byte in the command field and only sets the pointer.
                    if (read) s->data->byte = r.bytes[r.pointer++];
                    else r.pointer = s->command;
                    return 0;
                case I2C_SMBUS_BYTE_DATA:
                    r.pointer = s->command;
                    if (read) s->data->byte = r.bytes[r.pointer++];
                    else r.bytes[r.pointer++] = s->data->byte;
                    return 0;
                case I2C_SMBUS_WORD_DATA:
                    r.pointer = s->command;
                    if (read) {
                        // SMBus sends the low byte first, so registers holding 34 and 12 give
                        // 0x1234. The cast wraps the address: after register 0xff the high byte
                        // comes from 0x00.
                        s->data->word = uint16_t(r.bytes[r.pointer] | r.bytes[uint8_t(r.pointer + 1)] << 8);
                        r.pointer += 2;
                    } else {
                        r.bytes[r.pointer++] = uint8_t(s->data->word & 0xff);
                        r.bytes[r.pointer++] = uint8_t(s->data->word >> 8);
                    }
                    return 0;
                case I2C_SMBUS_I2C_BLOCK_DATA:
                    if (s->data->block[0] < 1 || s->data->block[0] > 32) return fail(EINVAL);
                    r.pointer = s->command;
                    for (int k = 1; k <= s->data->block[0]; ++k) {
                        if (read) s->data->block[k] = r.bytes[r.pointer++];
                        else r.bytes[r.pointer++] = s->data->block[k];
                    }
                    return 0;
                default: return fail(EOPNOTSUPP);
            }
        }
        default: return fail(ENOTTY);
    }
}

// ---- GPIO character device -------------------------------------------------------

uint64_t line_flags(const Line &l) {
    // A line counts as used when the kernel or a request holds it. Its polarity is shown only
    // while a request holds it.
    uint64_t flags = l.output ? GPIO_V2_LINE_FLAG_OUTPUT : GPIO_V2_LINE_FLAG_INPUT;
    if (l.kernel) flags |= GPIO_V2_LINE_FLAG_USED;
    if (!l.consumer.empty()) {
        flags |= GPIO_V2_LINE_FLAG_USED;
        if (l.active_low) flags |= GPIO_V2_LINE_FLAG_ACTIVE_LOW;
    }
    return flags;
}

// Applies a line configuration as the kernel does: active-low from the
// flags, then an explicit direction (an output's value from the attribute,
// else inactive); neither direction flag leaves the line as it is.
int configure(Line &l, const gpio_v2_line_config &c) {
    if ((c.flags & GPIO_V2_LINE_FLAG_INPUT) && (c.flags & GPIO_V2_LINE_FLAG_OUTPUT)) return fail(EINVAL);
    if (c.num_attrs > GPIO_V2_LINE_NUM_ATTRS_MAX) return fail(EINVAL);
    // Must be set before the output level below, which depends on it.
    l.active_low = (c.flags & GPIO_V2_LINE_FLAG_ACTIVE_LOW) != 0;
    if (c.flags & GPIO_V2_LINE_FLAG_OUTPUT) {
        bool value = false;
        // Requests here have exactly one line, so only bit 0 of the masks and values matters.
        for (uint32_t k = 0; k < c.num_attrs; ++k)
            if (c.attrs[k].attr.id == GPIO_V2_LINE_ATTR_ID_OUTPUT_VALUES && (c.attrs[k].mask & 1))
                value = c.attrs[k].attr.values & 1;
        l.output = true;
        // Stores the physical level: active (1) on an active-low line drives low, and with no
        // value given such a line is driven high, its inactive level.
        l.driven = value != l.active_low;
    } else if (c.flags & GPIO_V2_LINE_FLAG_INPUT) {
        l.output = false;
    }
    return 0;
}

int gpio_ioctl(Descriptor &d, unsigned long request, void *arg) {
    Chip &chip = *d.chip;
    // A descriptor from a line request takes only the two line calls; one of the chip takes only
    // the calls further down.
    if (d.request) {
        Line &l = chip.lines[d.offset];
        switch (request) {
            case GPIO_V2_LINE_SET_CONFIG_IOCTL: return configure(l, *static_cast<gpio_v2_line_config *>(arg));
            case GPIO_V2_LINE_GET_VALUES_IOCTL: {
                auto *v = static_cast<gpio_v2_line_values *>(arg);
                // An output reads back what it drives, an input what the board puts on the line.
                // The next step turns that level into active or inactive.
                const bool physical = l.output ? l.driven : l.board;
                v->bits = (v->mask & 1) && (physical != l.active_low) ? 1 : 0;
                return 0;
            }
            default: return fail(ENOTTY);
        }
    }
    switch (request) {
        case GPIO_GET_CHIPINFO_IOCTL: {
            auto *info = static_cast<gpiochip_info *>(arg);
            snprintf(info->label, sizeof info->label, "%s", chip.label.c_str());
            info->lines = uint32_t(chip.lines.size());
            return 0;
        }
        case GPIO_V2_GET_LINEINFO_IOCTL: {
            auto *info = static_cast<gpio_v2_line_info *>(arg);
            if (info->offset >= chip.lines.size()) return fail(EINVAL);
            const Line &l = chip.lines[info->offset];
            snprintf(info->name, sizeof info->name, "%s", l.name.c_str());
            snprintf(info->consumer, sizeof info->consumer, "%s", l.consumer.c_str());
            info->flags = line_flags(l);
            return 0;
        }
        case GPIO_V2_GET_LINE_IOCTL: {
            auto *r = static_cast<gpio_v2_line_request *>(arg);
            if (r->num_lines != 1 || r->offsets[0] >= chip.lines.size()) return fail(EINVAL);
            Line &l = chip.lines[r->offsets[0]];
            // Refused before anything is applied, so the settings of the present holder stay as
            // they are.
            if (!l.consumer.empty() || l.kernel) return fail(EBUSY);
            // The consumer is set only after this succeeds, so a bad configuration leaves the line
            // free.
            if (configure(l, r->config) < 0) return -1;
            l.consumer = r->consumer;
            const int fd = g_next_fd++;
            g_fds[fd] = Descriptor{nullptr, d.chip, -1, true, r->offsets[0]};
            r->fd = fd;
            return 0;
        }
        default: return fail(ENOTTY);
    }
}

}  // namespace

std::vector<std::string> calls() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return g_calls;
}

size_t count(const std::string &prefix) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    size_t n = 0;
    // The prefix must end at a space or at the end of the entry, so "ioctl I2C_SLAVE" does not
    // count "ioctl I2C_SLAVE_FORCE", while "open" counts opens of every path.
    for (const std::string &c : g_calls)
        n += c.compare(0, prefix.size(), prefix) == 0 && (c.size() == prefix.size() || c[prefix.size()] == ' ');
    return n;
}

void clear_calls() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_calls.clear();
}

std::vector<std::string> last_messages() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return g_messages;
}

std::string last_smbus() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return g_smbus;
}

// Drops all adapters and chips, so references obtained from add_i2c() or add_chip() must not be
// used afterwards.
void reset() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_nodes.clear();
    g_fds.clear();
    g_calls.clear();
    g_messages.clear();
    g_smbus.clear();
}

// Replaces whatever was at the path. The reference stays valid while the path or an open
// descriptor holds the adapter, and the lock is no longer held when the caller uses it.
Adapter &add_i2c(const std::string &path, dev_t rdev) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    Node node{rdev, false, std::make_shared<Adapter>(), nullptr};
    // Full I2C and emulated SMBus at first; a test clears bits to get a lesser adapter.
    node.adapter->funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
    return *(g_nodes[path] = node).adapter;
}

Chip &add_chip(const std::string &path, const std::string &label, size_t lines) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    // The number of nodes so far goes into the low part, so chips added in a row at new paths get
    // different device numbers.
    Node node{dev_t(254 << 8 | g_nodes.size()), false, nullptr, std::make_shared<Chip>()};
    node.chip->label = label;
    node.chip->lines.resize(lines);
    return *(g_nodes[path] = node).chip;
}

// stat() reports a regular file here and open() fails with EACCES.
void add_file(const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_nodes[path] = Node{0, true, nullptr, nullptr};
}

// Only the path goes; open descriptors keep their device.
void remove(const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_nodes.erase(path);
}

// The path must have come from add_i2c(); an unknown one throws std::out_of_range.
Adapter &adapter(const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return *g_nodes.at(path).adapter;
}

Chip &chip(const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return *g_nodes.at(path).chip;
}

// Counts line requests as well as opened devices, so a test can see whether everything was closed.
int open_descriptors() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return int(g_fds.size());
}

}  // namespace fake

// ---- the system-call layer of the libraries ----------------------------------------

namespace vesmora_linux {
namespace sys {

using namespace fake;

int open(const char *path, int flags) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    // Logged before any check, so the log includes attempts that fail.
    g_calls.push_back(std::string("open ") + path);
    if (!(flags & O_CLOEXEC)) return fail(EINVAL);  // every descriptor must be close-on-exec
    auto it = g_nodes.find(path);
    if (it == g_nodes.end()) return fail(ENOENT);
    if (it->second.is_file) return fail(EACCES);
    const int fd = g_next_fd++;
    g_fds[fd] = Descriptor{it->second.adapter, it->second.chip, -1, false, 0};
    return fd;
}

int close(int fd) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_calls.push_back("close");
    auto it = g_fds.find(fd);
    if (it == g_fds.end()) return fail(EBADF);
    if (it->second.request) {
        // Releasing a request frees the line; the kernel forgets its polarity.
        Line &l = it->second.chip->lines[it->second.offset];
        // Direction and driven level stay as the request left them; only the holder and the
        // polarity go.
        l.consumer.clear();
        l.active_low = false;
    }
    g_fds.erase(it);
    return 0;
}

int ioctl(int fd, unsigned long request, void *arg) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_calls.push_back(std::string("ioctl ") + request_name(request));
    auto it = g_fds.find(fd);
    if (it == g_fds.end()) return fail(EBADF);
    Descriptor &d = it->second;
    // open() refuses regular files, so a descriptor without an adapter has a chip.
    return d.adapter ? i2c_ioctl(d, request, arg) : gpio_ioctl(d, request, arg);
}

int stat(const char *path, struct stat *st) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_calls.push_back(std::string("stat ") + path);
    auto it = g_nodes.find(path);
    if (it == g_nodes.end()) return fail(ENOENT);
    memset(st, 0, sizeof *st);
    st->st_mode = (it->second.is_file ? S_IFREG : S_IFCHR) | 0600;
    st->st_rdev = it->second.rdev;
    return 0;
}

}  // namespace sys
}  // namespace vesmora_linux
