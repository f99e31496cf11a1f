// The I2C adapters and GPIO chips as the kernel lists them (kernel.h).
#include "kernel.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/gpio.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tool::kernel {

namespace {

// A symbolic link is followed, so a link to a character device counts. A path that is missing or
// cannot be examined gives false, just as a plain file does.
bool is_char_device(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
}

// The first line of a small sysfs file, without its newline; empty when
// it cannot be read. Opened without blocking: a FIFO on a fake tree is not
// waited on.
std::string first_line(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return "";
    struct stat st {};
    char buffer[256] = "";
    ssize_t n = -1;
    // The type is checked on the descriptor already open, so it is the type of the very file that
    // is read. Anything but a regular file leaves n at -1 and gives the empty string. At most 255
    // bytes are read, so a longer first line is cut there.
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0) return "";
    std::string text(buffer, size_t(n));
    // Without a newline, find gives npos and substr keeps the whole text.
    return text.substr(0, text.find('\n'));
}

// The N of NAME when NAME is PREFIX followed by digits only; -1 otherwise.
long numbered(const char *name, const char *prefix) {
    const size_t length = strlen(prefix);
    // Six digits at most keep the value within 999999, so strtol cannot overflow and the result
    // fits an unsigned. With the prefix "i2c-", "i2c-12" gives 12, while "i2c-" and "i2c-1234567"
    // give -1.
    if (strncmp(name, prefix, length) != 0 || name[length] == '\0' || strlen(name + length) > 6) return -1;
    for (const char *p = name + length; *p; ++p)
        if (*p < '0' || *p > '9') return -1;
    return strtol(name + length, nullptr, 10);
}

std::vector<long> numbered_entries(const std::string &dir, const char *prefix) {
    std::vector<long> numbers;
    // A directory that cannot be opened gives an empty list, which callers cannot tell from one
    // with no matching entry.
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *entry = readdir(d)) {
            const long n = numbered(entry->d_name, prefix);
            if (n >= 0) numbers.push_back(n);
        }
        closedir(d);
    }
    // readdir promises no order. Sorting the numbers rather than the names puts 2 before 10.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// `path` (absolute) under VESMORA_LINUX_ROOT, when that is set.
std::string rooted(const std::string &path) {
    // secure_getenv returns null in a process that runs with raised privileges, such as a
    // set-user-ID one, so the variable is then ignored. The two parts are simply joined: "/tmp/t"
    // and "/dev" give "/tmp/t/dev".
    const char *root = secure_getenv("VESMORA_LINUX_ROOT");
    return root != nullptr && *root != '\0' ? std::string(root) + path : path;
}

}  // namespace

int i2c_functionality(unsigned bus, unsigned long &functions, std::string &path) {
    path = rooted("/dev/i2c" + std::to_string(bus));
    if (!is_char_device(path)) path = rooted("/dev/i2c-" + std::to_string(bus));
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -errno;
    // errno is taken before close(), which may overwrite it. When the open above fails,
    // `functions` keeps the caller's value.
    const int result = ioctl(fd, I2C_FUNCS, &functions) < 0 ? -errno : 0;
    close(fd);
    return result;
}

std::vector<I2cAdapter> i2c_adapters() {
    std::vector<I2cAdapter> adapters;
    const std::string dir = rooted("/sys/class/i2c-dev");
    for (const long n : numbered_entries(dir, "i2c-")) {
        const std::string entry = dir + "/i2c-" + std::to_string(n);
        I2cAdapter adapter;
        adapter.number = unsigned(n);
        adapter.name = first_line(entry + "/name");
        if (adapter.name.empty()) adapter.name = first_line(entry + "/device/name");
        unsigned long functions = 0;
        std::string path;
        // An ISA adapter is known by its name alone, and its device file is not opened.
        if (adapter.name.compare(0, 4, "ISA ") == 0) {
            adapter.type = "isa";
            adapter.algorithm = "ISA bus";
        } else if (i2c_functionality(adapter.number, functions, path) == 0) {
            // The plain I2C bit is tested first because an adapter that has it may offer the SMBus
            // bits too, and would otherwise be listed as smbus.
            if (functions & I2C_FUNC_I2C) {
                adapter.type = "i2c";
                adapter.algorithm = "I2C adapter";
            } else if (functions & (I2C_FUNC_SMBUS_BYTE | I2C_FUNC_SMBUS_BYTE_DATA | I2C_FUNC_SMBUS_WORD_DATA)) {
                adapter.type = "smbus";
                adapter.algorithm = "SMBus adapter";
            } else {
                adapter.type = "dummy";
                adapter.algorithm = "Dummy bus";
            }
        }
        // An adapter whose device file cannot be opened or asked is still listed, with the
        // defaults "unknown" and "N/A".
        adapters.push_back(adapter);
    }
    return adapters;
}

const std::vector<I2cFunction> &i2c_function_names() {
    // Built on the first call and kept until the program ends, so the returned reference stays
    // valid.
    static const std::vector<I2cFunction> names = {
        {I2C_FUNC_I2C, "I2C"},
        {I2C_FUNC_SMBUS_QUICK, "SMBus Quick Command"},
        {I2C_FUNC_SMBUS_WRITE_BYTE, "SMBus Send Byte"},
        {I2C_FUNC_SMBUS_READ_BYTE, "SMBus Receive Byte"},
        {I2C_FUNC_SMBUS_WRITE_BYTE_DATA, "SMBus Write Byte"},
        {I2C_FUNC_SMBUS_READ_BYTE_DATA, "SMBus Read Byte"},
        {I2C_FUNC_SMBUS_WRITE_WORD_DATA, "SMBus Write Word"},
        {I2C_FUNC_SMBUS_READ_WORD_DATA, "SMBus Read Word"},
        {I2C_FUNC_SMBUS_PROC_CALL, "SMBus Process Call"},
        {I2C_FUNC_SMBUS_WRITE_BLOCK_DATA, "SMBus Block Write"},
        {I2C_FUNC_SMBUS_READ_BLOCK_DATA, "SMBus Block Read"},
        {I2C_FUNC_SMBUS_BLOCK_PROC_CALL, "SMBus Block Process Call"},
        {I2C_FUNC_SMBUS_PEC, "SMBus PEC"},
        {I2C_FUNC_SMBUS_WRITE_I2C_BLOCK, "I2C Block Write"},
        {I2C_FUNC_SMBUS_READ_I2C_BLOCK, "I2C Block Read"},
    };
    return names;
}

std::vector<GpioChip> gpio_chips(std::vector<std::string> &errors) {
    std::vector<GpioChip> chips;
    for (const long n : numbered_entries(rooted("/dev"), "gpiochip")) {
        const std::string path = rooted("/dev/gpiochip" + std::to_string(n));
        if (!is_char_device(path)) {
            errors.push_back(path + " is not a character device");
            continue;
        }
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        struct gpiochip_info info {};
        if (fd < 0 || ioctl(fd, GPIO_GET_CHIPINFO_IOCTL, &info) < 0) {
            // errno must be used before the close() below. After a failed open the ioctl is not
            // tried, so errno is still that of the open.
            errors.push_back(path + ": " + strerror(errno));
            if (fd >= 0) close(fd);
            continue;
        }
        close(fd);
        GpioChip chip;
        // The kernel's name is a fixed-size array, so strnlen keeps the search for its end within
        // the array.
        chip.name = std::string(info.name, strnlen(info.name, sizeof info.name));
        // The name must not stay empty: gpio_line_names() builds the device path from it.
        if (chip.name.empty()) chip.name = "gpiochip" + std::to_string(n);
        chip.label = std::string(info.label, strnlen(info.label, sizeof info.label));
        chip.lines = info.lines;
        chips.push_back(chip);
    }
    return chips;
}

int gpio_line_names(GpioChip &chip) {
    // Sized before anything can fail, so there is one entry per line even on an error. A failure
    // at offset 3 leaves names 0 to 2 filled in and the rest empty.
    chip.line_names.assign(chip.lines, "");
    const int fd = open(rooted("/dev/" + chip.name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -errno;
    for (uint32_t offset = 0; offset < chip.lines; ++offset) {
        struct gpio_v2_line_info info {};
        info.offset = offset;
        if (ioctl(fd, GPIO_V2_GET_LINEINFO_IOCTL, &info) < 0) {
            // Saved because close() may change errno.
            const int error = errno;
            close(fd);
            return -error;
        }
        chip.line_names[offset] = std::string(info.name, strnlen(info.name, sizeof info.name));
    }
    close(fd);
    return 0;
}

}  // namespace tool::kernel
