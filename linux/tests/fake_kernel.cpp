#include "fake_kernel.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <pthread.h>
#include <string.h>

#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <dirent.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <new>
#include <mutex>
#include <thread>

#include "syscalls.h"

namespace fake {
namespace {

struct Node {
    dev_t rdev;
    bool is_file;  // a regular file, not a device
    std::shared_ptr<Adapter> adapter;
    std::shared_ptr<Chip> chip;
    ino_t ino;     // which node this is: a path made again is another node
};

struct Inotify {
    std::map<int, std::pair<std::string, ino_t>> watches;  // wd: the file's path and node
    std::vector<std::pair<int, uint32_t>> events;          // wd, mask
    int next_wd = 1;
};

struct Descriptor {
    std::shared_ptr<Adapter> adapter;  // an i2c-dev file
    std::shared_ptr<Chip> chip;        // a chip, or a line request on it
    int address = -1;
    bool request = false;
    uint32_t offset = 0;
    std::string path;                  // the device file opened, and its node
    ino_t ino = 0;
    std::shared_ptr<Inotify> inotify;  // an inotify instance
};

// Fake descriptors are numbered far above any the real kernel hands out
// (its limit is at most 2^20), the lowest free one first, as the kernel
// numbers them: a number closed is soon another file's.
constexpr int kFirstFake = 1 << 24;

std::recursive_mutex g_lock;
// An inotify event queued, or an instance closed. A pointer, for a child
// of fork() gets a new one (fork_child).
std::condition_variable_any *g_changed = new std::condition_variable_any;
std::condition_variable_any *g_parents_changed;  // the one a child left behind, kept reachable
std::map<std::string, Node> g_nodes;
std::map<int, Descriptor> g_fds;
ino_t g_next_ino = 1000;
std::vector<std::string> g_calls;
std::vector<std::string> g_messages;
std::string g_smbus;

// fork() while another thread is inside the emulated kernel would leave the
// child its lock held, or the condition variable's own locks held by a
// waiter it does not have (the I2C watcher, in its read): the fork waits for
// the lock, and the child starts with a new lock (a recursive mutex belongs
// to a thread id, which the child's thread no longer has, so it cannot be
// unlocked there) and a new condition variable. The library's own locks are
// the library's: its atfork handlers run around these.
void fork_prepare() { g_lock.lock(); }
void fork_parent() { g_lock.unlock(); }
void fork_child() {
    new (&g_lock) std::recursive_mutex;
    g_parents_changed = g_changed;
    g_changed = new std::condition_variable_any;
}
[[maybe_unused]] const int g_atfork = pthread_atfork(fork_prepare, fork_parent, fork_child);

// Fault injection: the calls of one thread, counted from inject().
std::thread::id g_counted_thread;
bool g_counting;
int g_fail_at;
int g_fail_errno;
std::vector<std::string> g_counted;
std::string g_failed;

// hold_transfers(): 0 none, 1 the next I2C_RDWR waits, 2 it is waiting.
std::atomic<int> g_hold{0};

int new_fd() {
    int fd = kFirstFake;
    while (g_fds.count(fd)) ++fd;
    return fd;
}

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
    if (d.request) {
        Line &l = chip.lines[d.offset];
        switch (request) {
            case GPIO_V2_LINE_SET_CONFIG_IOCTL: return configure(l, *static_cast<gpio_v2_line_config *>(arg));
            case GPIO_V2_LINE_GET_VALUES_IOCTL: {
                auto *v = static_cast<gpio_v2_line_values *>(arg);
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
            if (!l.consumer.empty() || l.kernel) return fail(EBUSY);
            if (configure(l, r->config) < 0) return -1;
            l.consumer = r->consumer;
            const int fd = new_fd();
            Descriptor request;
            request.chip = d.chip;
            request.request = true;
            request.offset = r->offsets[0];
            request.path = d.path;  // the chip's: a request goes with its chip
            request.ino = d.ino;
            g_fds[fd] = request;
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

void reset() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_nodes.clear();
    g_fds.clear();
    g_calls.clear();
    g_messages.clear();
    g_smbus.clear();
    g_counting = false;
    g_changed->notify_all();  // a watcher waiting on a closed instance ends
}

namespace {

// The node at `path` goes: each watch of it sees its link count fall.
void unlink_node(const std::string &path) {
    auto it = g_nodes.find(path);
    if (it == g_nodes.end()) return;
    const ino_t ino = it->second.ino;
    g_nodes.erase(it);
    for (auto &[fd, d] : g_fds) {
        if (!d.inotify) continue;
        for (const auto &[wd, watched] : d.inotify->watches)
            if (watched.first == path && watched.second == ino) d.inotify->events.push_back({wd, IN_ATTRIB});
    }
    g_changed->notify_all();
}

Node &make_node(const std::string &path, Node node) {
    unlink_node(path);
    node.ino = g_next_ino++;
    return g_nodes[path] = node;
}

}  // namespace

Adapter &add_i2c(const std::string &path, dev_t rdev) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    Node node{rdev, false, std::make_shared<Adapter>(), nullptr, 0};
    node.adapter->funcs = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
    return *make_node(path, node).adapter;
}

void add_i2c(const std::string &path, dev_t rdev, int address, const Registers &registers) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    add_i2c(path, rdev).devices[address] = registers;
}

Chip &add_chip(const std::string &path, const std::string &label, size_t lines) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    Node node{dev_t(254 << 8 | g_nodes.size()), false, nullptr, std::make_shared<Chip>(), 0};
    node.chip->label = label;
    node.chip->lines.resize(lines);
    return *make_node(path, node).chip;
}

void add_file(const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    make_node(path, Node{0, true, nullptr, nullptr, 0});
}

void remove(const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    unlink_node(path);
}

bool exists(const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return g_nodes.count(path) != 0;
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

int descriptors_of(const std::string &path) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    int n = 0;
    for (const auto &[fd, d] : g_fds) n += d.path == path;
    return n;
}

int all_descriptors() {
    int real = -1;  // the directory's own descriptor
    if (DIR *dir = ::opendir("/proc/self/fd")) {
        while (const struct dirent *entry = ::readdir(dir)) real += entry->d_name[0] != '.';
        ::closedir(dir);
    }
    return real + open_descriptors();
}

void inject(int nth, int err) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_counted_thread = std::this_thread::get_id();
    g_counting = true;
    g_fail_at = nth;
    g_fail_errno = err;
    g_counted.clear();
    g_failed.clear();
}

std::vector<std::string> counted() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return g_counted;
}

std::string failed_call() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    return g_failed;
}

void stop_injecting() {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_counting = false;
}

void hold_transfers(bool on) { g_hold = on ? 1 : 0; }
bool transfer_held() { return g_hold == 2; }

}  // namespace fake

// ---- the system-call layer of the libraries ----------------------------------------
// Paths and descriptors of the emulated devices answer here; every other
// one (the fake trees of the fan and PECI tests, the configuration) goes to
// the real kernel. Every call, either way, may be the one inject() fails.

namespace vesmora_linux {
namespace sys {

using namespace fake;

namespace {

// Counts the call and answers whether it is the one to fail: then errno is
// the injected error and nothing else happens.
bool injected(const std::string &call) {
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!g_counting || std::this_thread::get_id() != g_counted_thread) return false;
    g_counted.push_back(call);
    if (int(g_counted.size()) != g_fail_at) return false;
    g_failed = call;
    errno = g_fail_errno;
    return true;
}

// A descriptor's file, for the name of a call on it.
std::string file_of(int fd) {
    if (fd >= kFirstFake) {
        std::lock_guard<std::recursive_mutex> hold(g_lock);
        auto it = g_fds.find(fd);
        return it == g_fds.end() ? "?" : it->second.inotify ? "inotify" : it->second.path;
    }
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = ::readlink(link, target, sizeof target - 1);
    return n < 0 ? "?" : std::string(target, size_t(n));
}

Descriptor *fake_fd(int fd) {
    auto it = g_fds.find(fd);
    return it == g_fds.end() ? nullptr : &it->second;
}

bool is_fake(int fd) { return fd >= kFirstFake; }

void fill_stat(const Node &node, struct stat *st) {
    memset(st, 0, sizeof *st);
    st->st_mode = (node.is_file ? S_IFREG : S_IFCHR) | 0600;
    st->st_rdev = node.rdev;
    st->st_ino = node.ino;
    st->st_dev = makedev(0, 6);  // devtmpfs
    st->st_nlink = 1;
}

}  // namespace

int open(const char *path, int flags) {
    if (injected(std::string("open ") + path)) return -1;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    if (!(flags & O_CLOEXEC)) return fail(EINVAL);  // every descriptor must be close-on-exec
    auto it = g_nodes.find(path);
    if (it == g_nodes.end()) return ::open(path, flags);
    g_calls.push_back(std::string("open ") + path);
    if (it->second.is_file) return fail(EACCES);
    const int fd = new_fd();
    Descriptor d;
    d.adapter = it->second.adapter;
    d.chip = it->second.chip;
    d.path = path;
    d.ino = it->second.ino;
    g_fds[fd] = d;
    return fd;
}

int openat(int dir_fd, const char *path, int flags) {
    if (injected(std::string("openat ") + path)) return -1;
    if (!(flags & O_CLOEXEC)) return fail(EINVAL);
    return ::openat(dir_fd, path, flags);
}

// Linux releases the descriptor whatever close answers: an injected
// failure closes it too.
int close(int fd) {
    const bool fails = injected("close " + file_of(fd));
    const int err = errno;
    int r;
    if (!is_fake(fd)) {
        r = ::close(fd);
    } else {
        std::lock_guard<std::recursive_mutex> hold(g_lock);
        g_calls.push_back("close");
        auto it = g_fds.find(fd);
        if (it == g_fds.end()) return fail(EBADF);
        if (it->second.request && fake::g_nodes.count(it->second.path) &&
            fake::g_nodes.at(it->second.path).ino == it->second.ino) {
            // Releasing a request frees the line; the kernel forgets its polarity.
            Line &l = it->second.chip->lines[it->second.offset];
            l.consumer.clear();
            l.active_low = false;
        }
        g_fds.erase(it);
        g_changed->notify_all();  // a reader of a closed inotify instance wakes
        r = 0;
    }
    if (fails) {
        errno = err;
        return -1;
    }
    return r;
}

int ioctl(int fd, unsigned long request, void *arg) {
    if (injected(std::string("ioctl ") + request_name(request))) return -1;
    if (!is_fake(fd)) return ::ioctl(fd, request, arg);
    int armed = 1;
    if (request == I2C_RDWR && fake::g_hold.compare_exchange_strong(armed, 2))
        for (int k = 0; k < 10000 && fake::g_hold.load() != 0; ++k) usleep(1000);
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_calls.push_back(std::string("ioctl ") + request_name(request));
    Descriptor *d = fake_fd(fd);
    if (d == nullptr) return fail(EBADF);
    if (d->inotify) return fail(ENOTTY);
    if (d->adapter) return i2c_ioctl(*d, request, arg);
    // gpiolib: a removed chip's descriptors and line requests answer ENODEV
    // (an i2c-dev descriptor goes on reaching its adapter until closed).
    auto node = g_nodes.find(d->path);
    if (node == g_nodes.end() || node->second.ino != d->ino) return fail(ENODEV);
    return gpio_ioctl(*d, request, arg);
}

int stat(const char *path, struct stat *st) {
    if (injected(std::string("stat ") + path)) return -1;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    auto it = g_nodes.find(path);
    if (it == g_nodes.end()) return ::stat(path, st);
    g_calls.push_back(std::string("stat ") + path);
    fill_stat(it->second, st);
    return 0;
}

int fstat(int fd, struct stat *st) {
    if (injected("fstat " + file_of(fd))) return -1;
    if (!is_fake(fd)) return ::fstat(fd, st);
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    Descriptor *d = fake_fd(fd);
    if (d == nullptr) return fail(EBADF);
    memset(st, 0, sizeof *st);
    auto it = g_nodes.find(d->path);
    if (d->path.empty() || it == g_nodes.end() || it->second.ino != d->ino) {
        // The file was removed: the descriptor's node has no links left.
        st->st_mode = S_IFCHR | 0600;
        st->st_ino = d->ino;
        st->st_dev = makedev(0, 6);
        return 0;
    }
    fill_stat(it->second, st);
    return 0;
}

int fstatat(int dir_fd, const char *path, struct stat *st, int flags) {
    if (injected(std::string("fstatat ") + path)) return -1;
    return ::fstatat(dir_fd, path, st, flags);
}

ssize_t read(int fd, void *buf, size_t size) {
    if (injected("read " + file_of(fd))) return -1;
    if (!is_fake(fd)) return ::read(fd, buf, size);
    std::unique_lock<std::recursive_mutex> hold(g_lock);
    for (;;) {
        Descriptor *d = fake_fd(fd);
        if (d == nullptr) return fail(EBADF);
        if (!d->inotify) return fail(EINVAL);
        std::shared_ptr<Inotify> in = d->inotify;
        if (!in->events.empty()) {
            size_t n = 0;
            auto *out = static_cast<char *>(buf);
            while (!in->events.empty() && n + sizeof(struct inotify_event) <= size) {
                struct inotify_event event{};
                event.wd = in->events.front().first;
                event.mask = in->events.front().second;
                memcpy(out + n, &event, sizeof event);
                n += sizeof event;
                in->events.erase(in->events.begin());
            }
            return ssize_t(n);
        }
        g_changed->wait(hold);
    }
}

ssize_t pread(int fd, void *buf, size_t size, off_t offset) {
    if (injected("pread " + file_of(fd))) return -1;
    if (is_fake(fd)) return fail(ESPIPE);
    return ::pread(fd, buf, size, offset);
}

ssize_t write(int fd, const void *buf, size_t size) {
    if (injected("write " + file_of(fd))) return -1;
    if (is_fake(fd)) return fail(EINVAL);
    return ::write(fd, buf, size);
}

ssize_t readlinkat(int dir_fd, const char *path, char *buf, size_t size) {
    if (injected(std::string("readlinkat ") + path)) return -1;
    return ::readlinkat(dir_fd, path, buf, size);
}

char *realpath(const char *path, char *resolved) {
    if (injected(std::string("realpath ") + path)) return nullptr;
    return ::realpath(path, resolved);
}

DIR *opendir(const char *path) {
    if (injected(std::string("opendir ") + path)) return nullptr;
    return ::opendir(path);
}

struct dirent *readdir(DIR *dir) {
    if (injected("readdir")) return nullptr;
    errno = 0;
    return ::readdir(dir);
}

int closedir(DIR *dir) {
    if (injected("closedir")) {
        const int err = errno;
        ::closedir(dir);  // freed whatever it answers
        errno = err;
        return -1;
    }
    return ::closedir(dir);
}

int inotify_init1(int flags) {
    if (injected("inotify_init1")) return -1;
    if (!(flags & IN_CLOEXEC)) return fail(EINVAL);
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_calls.push_back("inotify_init1");
    const int fd = new_fd();
    Descriptor d;
    d.inotify = std::make_shared<Inotify>();
    g_fds[fd] = d;
    return fd;
}

int inotify_add_watch(int fd, const char *path, uint32_t mask) {
    if (injected(std::string("inotify_add_watch ") + path)) return -1;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_calls.push_back(std::string("inotify_add_watch ") + path);
    Descriptor *d = fake_fd(fd);
    if (d == nullptr || !d->inotify) return fail(EBADF);
    if (!(mask & IN_ATTRIB)) return fail(EINVAL);  // the library watches the link count
    auto it = g_nodes.find(path);
    if (it == g_nodes.end()) return fail(ENOENT);
    // The same file watched again answers its watch, as inotify does.
    for (const auto &[wd, watched] : d->inotify->watches)
        if (watched.first == path && watched.second == it->second.ino) return wd;
    const int wd = d->inotify->next_wd++;
    d->inotify->watches[wd] = {path, it->second.ino};
    return wd;
}

int inotify_rm_watch(int fd, int wd) {
    if (injected("inotify_rm_watch")) return -1;
    std::lock_guard<std::recursive_mutex> hold(g_lock);
    g_calls.push_back("inotify_rm_watch");
    Descriptor *d = fake_fd(fd);
    if (d == nullptr || !d->inotify) return fail(EBADF);
    if (d->inotify->watches.erase(wd) == 0) return fail(EINVAL);
    return 0;
}

// A detached POSIX thread, as the real layer starts it: no heap state of
// the parent's, which a child of fork() would hold unreachable (and
// valgrind report as lost there).
int start_thread(void *(*body)(void *), void *arg) {
    if (injected("start_thread")) return errno;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return EAGAIN;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int r = pthread_create(&thread, &attr, body, arg);
    pthread_attr_destroy(&attr);
    return r;
}

void *allocate(size_t size) {
    if (injected("allocate")) return nullptr;
    return calloc(1, size);
}

}  // namespace sys
}  // namespace vesmora_linux
