// The I2C driver library over Linux i2c-dev.
//
// Results: 0, or the kernel's negative errno unchanged; no transfer is
// retried. Each bus path gets one descriptor (O_CLOEXEC), kept from its
// second use on: a process that makes one call (a one-shot command, as
// i2cget is) opens the device file for that call alone and pays nothing for
// the watch below; one that comes back to the bus keeps it. Calls on one
// bus are serialised (the kernel serialises them on the adapter anyway;
// SMBus needs it, for the slave address belongs to the descriptor).
//
// A kept descriptor must never hold the kernel back: i2c-dev's adapter
// cannot be unbound (echo … > …/unbind, a mux channel going away) while
// any descriptor of it is open, and the kernel waits for the last one. So
// each kept descriptor's device file is watched (inotify, IN_ATTRIB: its
// link count falls when the kernel removes the file) by a thread of this
// library, which closes the descriptor as soon as the file has gone, under
// the bus's lock: a transfer runs before it or fails after it, and never on
// a descriptor number that was closed and may name another file now. This
// needs no call from the host, which may be idle. A call meanwhile fails
// (-ENOENT, the reason naming the adapter that went), and once the adapter
// is back the next call opens its new device file. A descriptor that cannot
// be watched (no inotify instance, no thread, no watch) is not kept: it is
// closed at the end of its call, as i2c-tools close theirs. A bus is also
// reopened after a failed transfer shows that its device file names another
// device now.
//
// Kernel drivers come first, as in i2c-tools: before every transfer,
// I2C_SLAVE on the bus's descriptor asks i2c-dev whether a kernel driver
// holds the address, and -EBUSY is answered without any transfer. Going
// behind a bound driver (an EEPROM under at24, a sensor under lm75) leaves
// that driver's cached view of the chip wrong. The check needs no bus
// traffic, and asking every time honours a driver bound after the process
// started. So a register read costs two ioctls, I2C_SLAVE and I2C_RDWR,
// i2c-tools' own path. `i2c force` in the configuration (every address, or
// named bus/address pairs) and vesmora_linux_i2c_force() skip the check
// (I2C_SLAVE_FORCE on SMBus-only adapters, which need an address set).
#include <errno.h>
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "config.h"
#include "diagnostics.h"
#include "environment.h"
#include "i2c_driver.h"
#include "i2c_library.h"
#include "library.h"
#include "syscalls.h"
#include "sysfs.h"
#include "vesmora_linux.h"

namespace vesmora_linux {
namespace i2c {
namespace {

constexpr int32_t kMaxMessage = 8192;  // i2c-dev's limit for one message
constexpr size_t kBusPathSize = 32;    // "/dev/i2c-2147483648" and room to spare
constexpr int kMaxBuses = 256;         // distinct paths a process may use

struct Bus {
    pthread_mutex_t lock;
    char path[kBusPathSize];  // the path as the library formed it; fixed once published
    int number;               // N of /dev/i2cN or /dev/i2c-N, for `i2c force BUS ADDR`; -1 none
    int fd;                   // -1 until opened, and after the device has gone
    dev_t rdev;               // the device the descriptor was opened on
    unsigned long funcs;      // I2C_FUNCS of the adapter
    char file[kPathMax];      // the device file, with the root: what messages name
    // The watch of the device file while fd is kept (read by the watcher
    // without the lock, so atomic), and the watcher generation it belongs
    // to; -1 none: the descriptor is closed at the end of the call.
    int watch;
    unsigned generation;
    bool gone;                // the watcher let the descriptor go: the adapter was removed
    bool used;                // a call has used the bus: from the next one, its descriptor is kept
};

Bus g_buses[kMaxBuses];
int g_bus_count;  // published with release; entries below it are never moved
pthread_mutex_t g_table_lock = PTHREAD_MUTEX_INITIALIZER;
int g_force;      // vesmora_linux_i2c_force()

// ---- the watcher -------------------------------------------------------------
// One inotify instance and one thread for the process, made at the first
// descriptor kept. Lock order: a bus's lock, then g_watch_lock.
pthread_mutex_t g_watch_lock = PTHREAD_MUTEX_INITIALIZER;
int g_inotify = -1;
bool g_watcher;            // its thread is running
// A new generation when the watcher ends (or after fork): older watches are
// void. Written under g_watch_lock, read without it.
unsigned g_generation = 1;
int g_watchers_alive;      // threads in watch_files(), for reset_buses()
pthread_once_t g_atfork_once = PTHREAD_ONCE_INIT;

// Ends the watcher's generation: every watch made so far is void, the
// instance is closed (which wakes a watcher still reading it), and the
// next descriptor kept starts a new instance and thread. Under
// g_watch_lock.
void end_generation() {
    __atomic_store_n(&g_generation, g_generation + 1, __ATOMIC_RELEASE);
    g_watcher = false;
    if (g_inotify >= 0) sys::close(g_inotify);
    g_inotify = -1;
}

// Whether the bus's descriptor still names its device file: the file is
// still linked, and the path still leads to it. Under the bus lock.
bool still_there(const Bus &bus) {
    struct stat held, now;
    if (sys::again([&] { return sys::fstat(bus.fd, &held); }) < 0 || held.st_nlink == 0) return false;
    if (sys::again([&] { return sys::stat(bus.file, &now); }) < 0) return false;
    return now.st_rdev == bus.rdev && now.st_ino == held.st_ino && now.st_dev == held.st_dev;
}

// Ends the bus's watch, unless another bus path watches the same file (two
// paths of one file, /dev/i2c3 and /dev/i2c-3, get the same watch number).
// Under the bus lock. The scan is under g_watch_lock, under which watch()
// hands a bus its number: a watch just made for the other path is seen.
void unwatch(Bus *bus) {
    const int wd = __atomic_load_n(&bus->watch, __ATOMIC_RELAXED);
    if (wd < 0) return;
    pthread_mutex_lock(&g_watch_lock);
    __atomic_store_n(&bus->watch, -1, __ATOMIC_RELAXED);
    bool shared = false;
    const int count = __atomic_load_n(&g_bus_count, __ATOMIC_ACQUIRE);
    for (int k = 0; k < count && !shared; ++k)
        shared = &g_buses[k] != bus && __atomic_load_n(&g_buses[k].watch, __ATOMIC_RELAXED) == wd;
    if (!shared && g_inotify >= 0 && bus->generation == g_generation) sys::inotify_rm_watch(g_inotify, wd);
    pthread_mutex_unlock(&g_watch_lock);
}

// Closes the bus's descriptor. Under the bus lock.
void let_go(Bus *bus) {
    unwatch(bus);
    if (bus->fd >= 0) sys::close(bus->fd);
    bus->fd = -1;
}

// An event of watch `wd`: each bus on it whose device file has gone lets
// its descriptor go.
void watched_file_changed(int wd) {
    const int count = __atomic_load_n(&g_bus_count, __ATOMIC_ACQUIRE);
    for (int k = 0; k < count; ++k) {
        Bus *bus = &g_buses[k];
        if (__atomic_load_n(&bus->watch, __ATOMIC_RELAXED) != wd) continue;
        pthread_mutex_lock(&bus->lock);
        if (__atomic_load_n(&bus->watch, __ATOMIC_RELAXED) == wd && bus->fd >= 0 && !still_there(*bus)) {
            let_go(bus);
            bus->gone = true;
            if (debug()) report(Family::i2c, "%s: the adapter was removed; its descriptor is closed", bus->file);
        }
        pthread_mutex_unlock(&bus->lock);
    }
}

struct WatcherStart {
    int fd;
    unsigned generation;
};
WatcherStart g_watcher_start;  // what the thread is started with, under g_watch_lock

void *watch_files(void *) {
    pthread_mutex_lock(&g_watch_lock);  // its starter holds it until the start is made
    const WatcherStart start = g_watcher_start;
    pthread_mutex_unlock(&g_watch_lock);
    alignas(struct inotify_event) char events[4096];
    for (;;) {
        const ssize_t n = sys::read(start.fd, events, sizeof events);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at + ssize_t(sizeof(struct inotify_event)) <= n;) {
            const auto *event = reinterpret_cast<const struct inotify_event *>(events + at);
            if (event->mask & (IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT))
                watched_file_changed(event->wd);
            at += ssize_t(sizeof(struct inotify_event) + event->len);
        }
    }
    // The instance failed (or was closed by a reset): every watch of this
    // generation is void, and the next call watches anew.
    pthread_mutex_lock(&g_watch_lock);
    if (g_generation == start.generation) end_generation();
    pthread_mutex_unlock(&g_watch_lock);
    __atomic_sub_fetch(&g_watchers_alive, 1, __ATOMIC_RELEASE);
    return nullptr;
}

// A child of fork() has no watcher thread: its watches are void. fork()
// waits until no thread holds one of the library's locks (the watcher may
// be closing a descriptor under its bus's lock; another thread may be in a
// transfer), in the lock order, so that the child, whose one thread is the
// forking one, finds every lock free. The wait is bounded: on each bus at
// most the one transfer in progress, which its adapter ends within its
// time-out and retries. Registered when the first bus is made, so that no
// bus lock exists unprotected.
void after_fork_prepare() {
    pthread_mutex_lock(&g_table_lock);
    for (int k = 0; k < g_bus_count; ++k) pthread_mutex_lock(&g_buses[k].lock);
    pthread_mutex_lock(&g_watch_lock);
}
void unlock_after_fork() {
    pthread_mutex_unlock(&g_watch_lock);
    for (int k = g_bus_count; k-- > 0;) pthread_mutex_unlock(&g_buses[k].lock);
    pthread_mutex_unlock(&g_table_lock);
}
void after_fork_parent() { unlock_after_fork(); }
void after_fork_child() {
    end_generation();  // the child's copy of the instance has no reader
    unlock_after_fork();
}
void register_atfork() { pthread_atfork(after_fork_prepare, after_fork_parent, after_fork_child); }

// Watches the bus's freshly opened device file: true when the descriptor
// may be kept. Under the bus lock.
bool watch(Bus *bus) {
    pthread_mutex_lock(&g_watch_lock);
    bool ok = true;
    if (g_inotify < 0) {
        g_inotify = sys::again([] { return sys::inotify_init1(IN_CLOEXEC); });
        ok = g_inotify >= 0;
    }
    if (ok && !g_watcher) {
        g_watcher_start = WatcherStart{g_inotify, g_generation};
        __atomic_add_fetch(&g_watchers_alive, 1, __ATOMIC_ACQUIRE);
        ok = g_watcher = sys::start_thread(watch_files, nullptr) == 0;
        if (!ok) __atomic_sub_fetch(&g_watchers_alive, 1, __ATOMIC_RELEASE);
    }
    int wd = -1;
    if (ok) {
        wd = sys::again([&] { return sys::inotify_add_watch(g_inotify, bus->file, IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF); });
        ok = wd >= 0;
    }
    bus->generation = g_generation;
    if (ok) __atomic_store_n(&bus->watch, wd, __ATOMIC_RELAXED);  // seen by unwatch()'s scan
    pthread_mutex_unlock(&g_watch_lock);
    if (!ok) return false;
    // The file may have gone between the open and the watch.
    if (!still_there(*bus)) {
        unwatch(bus);
        return false;
    }
    return true;
}

// Whether the bus's watch still counts (its watcher has not ended).
bool watched(const Bus &bus) {
    return __atomic_load_n(&bus.watch, __ATOMIC_RELAXED) >= 0 &&
           bus.generation == __atomic_load_n(&g_generation, __ATOMIC_ACQUIRE);
}

// The bus number N of "/dev/i2cN" or "/dev/i2c-N", N in plain decimal
// digits, or -1 for any other path; `dashed` says which of the two it was.
int bus_number(const char *path, bool *dashed) {
    static const char prefix[] = "/dev/i2c";
    if (strncmp(path, prefix, sizeof prefix - 1) != 0) return -1;
    const char *digits = path + sizeof prefix - 1;
    *dashed = *digits == '-';
    if (*dashed) ++digits;
    long long n;
    if (digits[0] == '\0' || strspn(digits, "0123456789") != strlen(digits) ||
        !parse_integer(digits, 0, 0x7fffffff, &n))
        return -1;
    return int(n);
}

// Whether a transfer to `addr` on `bus` goes past a kernel driver.
bool forced(const Config &cfg, const Bus &bus, int32_t addr) {
    if (cfg.i2c_force || __atomic_load_n(&g_force, __ATOMIC_RELAXED)) return true;
    for (int k = 0; k < cfg.forced_count; ++k)
        if (int(cfg.forced[k].bus) == bus.number && cfg.forced[k].addr == addr) return true;
    return false;
}

Bus *find_bus(const char *path) {
    const int count = __atomic_load_n(&g_bus_count, __ATOMIC_ACQUIRE);
    for (int k = 0; k < count; ++k)
        if (strcmp(g_buses[k].path, path) == 0) return &g_buses[k];
    return nullptr;
}

// The bus entry for a path, created at first use; nullptr when the table is full.
Bus *bus_for(const char *path) {
    if (Bus *bus = find_bus(path)) return bus;
    // The fork handlers come before any bus (and its lock) does; outside
    // g_table_lock, which they take.
    pthread_once(&g_atfork_once, register_atfork);
    pthread_mutex_lock(&g_table_lock);
    Bus *bus = find_bus(path);
    if (bus == nullptr && g_bus_count < kMaxBuses) {
        bus = &g_buses[g_bus_count];
        pthread_mutex_init(&bus->lock, nullptr);
        snprintf(bus->path, sizeof bus->path, "%s", path);
        bool dashed;
        bus->number = bus_number(path, &dashed);
        bus->fd = -1;
        bus->watch = -1;
        __atomic_store_n(&g_bus_count, g_bus_count + 1, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&g_table_lock);
    return bus;
}

// Opens the bus's device file if it has no descriptor. Under the bus lock.
int32_t ensure_open(Bus *bus) {
    if (bus->fd >= 0) return 0;
    char file[kPathMax];
    struct stat st;
    int32_t r = resolve_path(bus->path, file, sizeof file, &st);
    if (r < 0) {
        // The file named is the last one tried: Linux's /dev/i2c-N.
        if (r == -ENAMETOOLONG) diag(Family::i2c, -r, "%s (with the root)", bus->path);
        else if (bus->gone) diag(Family::i2c, -r, "%s: the adapter was removed while in use, and is not back", file);
        else diag(Family::i2c, -r, "%s", file);
        return r;
    }
    const int fd = sys::again([&] { return sys::open(file, O_RDWR | O_CLOEXEC); });
    if (fd < 0) {
        r = -errno;
        diag(Family::i2c, -r, "open %s", file);
        return r;
    }
    unsigned long funcs = 0;
    if (sys::again([&] { return sys::ioctl(fd, I2C_FUNCS, &funcs); }) < 0) {
        r = -errno;
        diag(Family::i2c, -r, "I2C_FUNCS on %s", file);
        sys::close(fd);
        return r;
    }
    memcpy(bus->file, file, sizeof bus->file);
    bus->fd = fd;
    bus->rdev = st.st_rdev;
    bus->funcs = funcs;
    bus->gone = false;
    // Kept only from the bus's second use, and only when watched: a
    // descriptor left without a watch (bus->watch stays -1, as it is for
    // every bus without a descriptor) is closed at the end of the call, in
    // transfer().
    if (bus->used) watch(bus);
    return 0;
}

// After a failed transfer: if the device file has gone, or now names another
// device, drop the descriptor so that the next call opens the new one. A
// file gone is an adapter removed while in use, as the watcher finds it:
// a transfer in flight when the unbind began fails before the watcher acts
// (the kernel lets it end, often at the adapter's time-out), and the calls
// after it say what went.
void check_gone(Bus *bus) {
    char file[kPathMax];
    struct stat st;
    if (resolve_path(bus->path, file, sizeof file, &st) < 0) {
        let_go(bus);
        bus->gone = true;
    } else if (st.st_rdev != bus->rdev) {
        let_go(bus);
    }
}

// ---- the transfers: I2C_SLAVE, then I2C_RDWR or I2C_SMBUS -------------------

// Sets the descriptor's slave address (I2C_SLAVE), which SMBus transfers
// need, and which i2c-dev refuses with EBUSY while a kernel driver holds
// the address: so it asks, too, unless `force` (I2C_SLAVE_FORCE). Claims
// nothing: the address stays free for the kernel. 0, -EBUSY, or another
// negative errno.
int32_t set_address(int fd, int32_t addr, bool force) {
    return sys::again([&] {
               return sys::ioctl(fd, force ? I2C_SLAVE_FORCE : I2C_SLAVE, reinterpret_cast<void *>(uintptr_t(addr)));
           }) < 0
               ? -errno
               : 0;
}

// A read count of 0 sends the write message alone: a zero-length read
// would be a transfer of its own, and adapters with the kernel's
// no-zero-length-read quirk refuse the whole transfer for it.
int32_t rdwr(int fd, int32_t addr, const uint8_t *write_buf, int32_t write_len, uint8_t *read_buf,
             int32_t read_len) {
    struct i2c_msg msgs[2];
    uint32_t n = 0;
    if (write_len > 0 || read_len == 0)
        msgs[n++] = {uint16_t(addr), 0, uint16_t(write_len), const_cast<uint8_t *>(write_buf)};
    if (read_len > 0) msgs[n++] = {uint16_t(addr), I2C_M_RD, uint16_t(read_len), read_buf};
    struct i2c_rdwr_ioctl_data data = {msgs, n};
    return sys::ioctl(fd, I2C_RDWR, &data) < 0 ? -errno : 0;
}

int32_t smbus(int fd, const SmbusPlan &plan, const uint8_t *write_buf, uint8_t *read_buf, int32_t read_len) {
    union i2c_smbus_data data;
    memset(&data, 0, sizeof data);
    if (plan.size == I2C_SMBUS_WORD_DATA) {
        data.word = plan.word;
    } else if (plan.size == I2C_SMBUS_I2C_BLOCK_DATA && plan.read_write == I2C_SMBUS_WRITE) {
        data.block[0] = plan.block_length;  // the bytes after the command
        memcpy(data.block + 1, write_buf + 1, plan.block_length);
    } else if (plan.size == I2C_SMBUS_I2C_BLOCK_DATA) {
        data.block[0] = uint8_t(read_len);
    } else {
        data.byte = plan.byte;
    }
    struct i2c_smbus_ioctl_data args = {plan.read_write, plan.command, plan.size,
                                        plan.size == I2C_SMBUS_QUICK ? nullptr : &data};
    if (plan.read_write == I2C_SMBUS_WRITE && plan.size == I2C_SMBUS_BYTE) args.data = nullptr;
    if (sys::ioctl(fd, I2C_SMBUS, &args) < 0) return -errno;
    if (plan.read_write == I2C_SMBUS_READ) {
        if (plan.size == I2C_SMBUS_WORD_DATA) {
            read_buf[0] = uint8_t(data.word & 0xff);  // SMBus sends the low byte first
            read_buf[1] = uint8_t(data.word >> 8);
        } else if (plan.size == I2C_SMBUS_I2C_BLOCK_DATA) {
            memcpy(read_buf, data.block + 1, size_t(read_len));
        } else {
            read_buf[0] = data.byte;
        }
    }
    return 0;
}

// The transfer on an open bus. Under the bus lock. `step` names the call
// that failed, for the reason.
int32_t transfer_on(Bus *bus, bool force, int32_t addr, const uint8_t *write_buf, int32_t write_len,
                    uint8_t *read_buf, int32_t read_len, const char **step) {
    if (bus->funcs & I2C_FUNC_I2C) {
        // I2C_RDWR itself never asks about kernel drivers.
        if (!force) {
            *step = "I2C_SLAVE";
            const int32_t r = set_address(bus->fd, addr, false);
            if (r < 0) return r;
        }
        *step = "I2C_RDWR";
        return rdwr(bus->fd, addr, write_buf, write_len, read_buf, read_len);
    }
    SmbusPlan plan;
    *step = "SMBus";
    int32_t r = smbus_plan(bus->funcs, write_buf, write_len, read_len, &plan);
    if (r == 0) {
        *step = force ? "I2C_SLAVE_FORCE" : "I2C_SLAVE";
        r = set_address(bus->fd, addr, force);
    }
    if (r == 0) {
        *step = "I2C_SMBUS";
        r = smbus(bus->fd, plan, write_buf, read_buf, read_len);
    }
    return r;
}

// Checks a transfer before any system call: 0, -EFAULT for a missing path or
// buffer, -EINVAL for an address above 0x7f or a count the kernel cannot take.
int32_t check_transfer(const char *path, int32_t addr, const uint8_t *write_buf, int32_t write_len,
                       const uint8_t *read_buf, int32_t read_len) {
    if (path == nullptr) return -EFAULT;
    if (addr < 0 || addr > 0x7f) return -EINVAL;
    if (write_len < 0 || write_len > kMaxMessage || read_len < 0 || read_len > kMaxMessage) return -EINVAL;
    if ((write_len > 0 && write_buf == nullptr) || (read_len > 0 && read_buf == nullptr)) return -EFAULT;
    if (strlen(path) >= kBusPathSize) return -ENAMETOOLONG;
    return 0;
}

int32_t transfer(const char *path, int32_t addr, const uint8_t *write_buf, int32_t write_len,
                 uint8_t *read_buf, int32_t read_len) {
    int32_t r = check_transfer(path, addr, write_buf, write_len, read_buf, read_len);
    if (r < 0) {
        diag(Family::i2c, -r, "%s 0x%02x: write %d, read %d", path != nullptr ? path : "(null)", unsigned(addr),
             write_len, read_len);
        return r;
    }
    const Config *cfg = config(Family::i2c);
    if (cfg == nullptr) return -EINVAL;  // config() kept the reason
    Bus *bus = bus_for(path);
    if (bus == nullptr) {
        diag(Family::i2c, EMFILE, "%s: more than %d bus paths in use", path, kMaxBuses);
        return -EMFILE;
    }
    pthread_mutex_lock(&bus->lock);
    // A watch that its watcher no longer serves (it ended, or this is a
    // child of fork()): the descriptor is opened and watched anew.
    if (bus->fd >= 0 && !watched(*bus)) let_go(bus);
    r = ensure_open(bus);
    if (r == 0) {
        const char *step = "";
        r = transfer_on(bus, forced(*cfg, *bus, addr), addr, write_buf, write_len, read_buf, read_len, &step);
        if (r == -EBUSY) {
            diag(Family::i2c, EBUSY, "%s 0x%02x: a kernel driver holds this address (i2c-dev's I2C_SLAVE)", bus->file,
                 unsigned(addr));
        } else if (r < 0) {
            diag(Family::i2c, -r, "%s 0x%02x: %s, write %d, read %d", bus->file, unsigned(addr), step, write_len,
                 read_len);
            if (r != -EOPNOTSUPP) check_gone(bus);
        }
        // Not watched: not kept past the call, so it can never hold the
        // adapter back.
        if (bus->fd >= 0 && __atomic_load_n(&bus->watch, __ATOMIC_RELAXED) < 0) let_go(bus);
        bus->used = true;
    }
    pthread_mutex_unlock(&bus->lock);
    return r;
}

}  // namespace

int resolve_path(const char *path, char *file, size_t size, struct stat *st) {
    if (!rooted(file, size, "%s", path)) return -ENAMETOOLONG;
    if (sys::again([&] { return sys::stat(file, st); }) == 0 && S_ISCHR(st->st_mode)) return 0;
    // "/dev/i2cN" is also Linux's /dev/i2c-N; "/dev/i2c-N" is that name already.
    bool dashed;
    const int bus = bus_number(path, &dashed);
    if (bus < 0 || dashed) return -ENOENT;
    if (!rooted(file, size, "/dev/i2c-%d", bus)) return -ENAMETOOLONG;
    if (sys::again([&] { return sys::stat(file, st); }) < 0) return -errno;
    if (!S_ISCHR(st->st_mode)) return -ENODEV;
    return 0;
}

int32_t smbus_plan(unsigned long funcs, const uint8_t *w, int32_t write_len, int32_t read_len,
                   SmbusPlan *plan) {
    SmbusPlan p{};
    p.read_write = read_len > 0 ? I2C_SMBUS_READ : I2C_SMBUS_WRITE;
    if (write_len > 0) p.command = w[0];
    if (write_len == 0 && read_len == 0) {
        p.size = I2C_SMBUS_QUICK;
        p.func = I2C_FUNC_SMBUS_QUICK;
    } else if (write_len == 1 && read_len == 0) {
        p.size = I2C_SMBUS_BYTE;  // send byte: the command is the byte
        p.func = I2C_FUNC_SMBUS_WRITE_BYTE;
    } else if (write_len == 0 && read_len == 1) {
        p.size = I2C_SMBUS_BYTE;  // receive byte
        p.func = I2C_FUNC_SMBUS_READ_BYTE;
    } else if (write_len == 2 && read_len == 0) {
        p.size = I2C_SMBUS_BYTE_DATA;
        p.byte = w[1];
        p.func = I2C_FUNC_SMBUS_WRITE_BYTE_DATA;
    } else if (write_len == 3 && read_len == 0) {
        p.size = I2C_SMBUS_WORD_DATA;
        p.word = uint16_t(w[1] | w[2] << 8);  // low byte first on the wire
        p.func = I2C_FUNC_SMBUS_WRITE_WORD_DATA;
    } else if (write_len >= 4 && write_len <= I2C_SMBUS_BLOCK_MAX + 1 && read_len == 0) {
        // The command and 3 to 32 bytes after it: an I2C block write, the
        // same bytes on the wire as the plain write (no count byte).
        p.size = I2C_SMBUS_I2C_BLOCK_DATA;
        p.block_length = uint8_t(write_len - 1);
        p.func = I2C_FUNC_SMBUS_WRITE_I2C_BLOCK;
    } else if (write_len == 1 && read_len >= 1 && read_len <= I2C_SMBUS_BLOCK_MAX) {
        // Read byte data and read word data where offered, else an I2C block read.
        if (read_len == 1 && (funcs & I2C_FUNC_SMBUS_READ_BYTE_DATA)) {
            p.size = I2C_SMBUS_BYTE_DATA;
            p.func = I2C_FUNC_SMBUS_READ_BYTE_DATA;
        } else if (read_len == 2 && (funcs & I2C_FUNC_SMBUS_READ_WORD_DATA)) {
            p.size = I2C_SMBUS_WORD_DATA;
            p.func = I2C_FUNC_SMBUS_READ_WORD_DATA;
        } else {
            p.size = I2C_SMBUS_I2C_BLOCK_DATA;
            p.func = I2C_FUNC_SMBUS_READ_I2C_BLOCK;
        }
    } else {
        return -EOPNOTSUPP;
    }
    if (!(funcs & p.func)) return -EOPNOTSUPP;
    *plan = p;
    return 0;
}

void reset_buses() {
    pthread_mutex_lock(&g_table_lock);
    for (int k = 0; k < g_bus_count; ++k) {
        pthread_mutex_lock(&g_buses[k].lock);
        let_go(&g_buses[k]);
        pthread_mutex_unlock(&g_buses[k].lock);
    }
    // The watcher ends when its instance is closed (the emulated kernel of
    // the tests wakes it); the next descriptor kept starts another.
    pthread_mutex_lock(&g_watch_lock);
    end_generation();
    pthread_mutex_unlock(&g_watch_lock);
    // Before the table is cleared under it. 5 s at most: the emulated
    // kernel wakes it at once; a real kernel's read would not wake, and
    // reset_buses() is for the tests' emulated kernel only.
    for (int waited = 0; __atomic_load_n(&g_watchers_alive, __ATOMIC_ACQUIRE) > 0 && waited < 50000; ++waited)
        usleep(100);
    for (int k = 0; k < g_bus_count; ++k) {
        pthread_mutex_destroy(&g_buses[k].lock);
        memset(&g_buses[k], 0, sizeof g_buses[k]);
    }
    __atomic_store_n(&g_bus_count, 0, __ATOMIC_RELEASE);
    __atomic_store_n(&g_force, 0, __ATOMIC_RELAXED);
    pthread_mutex_unlock(&g_table_lock);
}

}  // namespace i2c
}  // namespace vesmora_linux

// ---- the driver functions --------------------------------------------------------

VESMORA_LINUX_EXPORT int32_t i2c_writeread(const char *path, int32_t addr, const uint8_t *write_buf,
                                           uint8_t *read_buf, int32_t write_len, int32_t read_len) {
    return vesmora_linux::i2c::transfer(path, addr, write_buf, write_len, read_buf, read_len);
}

VESMORA_LINUX_EXPORT int32_t i2c_master_write(const char *path, int32_t addr, const uint8_t *write_buf,
                                              int32_t write_len) {
    return vesmora_linux::i2c::transfer(path, addr, write_buf, write_len, nullptr, 0);
}

// Forces every later transfer past kernel drivers, or ends that (vesmora_linux.h).
VESMORA_LINUX_EXPORT int vesmora_linux_i2c_force(int on) {
    return __atomic_exchange_n(&vesmora_linux::i2c::g_force, on ? 1 : 0, __ATOMIC_RELAXED);
}

// Why the calling thread's last call of this library failed (vesmora_linux.h).
VESMORA_LINUX_EXPORT int vesmora_linux_i2c_last_failure(char *text, size_t size, int *error) {
    return vesmora_linux::last_failure(text, size, error);
}
