// The state writer's system calls, failing as store_faults::arm() says.
// Files are not flushed: the test is about what each failure leaves, and a
// flush would only make it slow.
#include "failing_state_syscalls.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "state_syscalls.h"

namespace store_faults {

namespace {

Fault armed;
int calls = 0;
std::string first_failed;
std::set<int> directories;  // descriptors open_directory gave

// Counts the call; true when it is to fail, with errno set.
bool fails(const char *name) {
    if (armed.nth == 0 || armed.short_writes) return false;
    ++calls;
    if (calls < armed.nth || (calls > armed.nth && !armed.lasting)) return false;
    if (first_failed.empty()) first_failed = name;
    errno = armed.error;
    return true;
}

}  // namespace

void arm(const Fault &fault) {
    armed = fault;
    calls = 0;
    first_failed.clear();
}

void disarm() { armed = Fault{}; }

std::string failed_call() { return first_failed; }

}  // namespace store_faults

namespace sim {
namespace state_syscalls {

using store_faults::fails;

// A failed mkostemp may leave the template filled in, as this one does: a
// try that does not start from a fresh template is then refused.
int create_temporary(char *name) {
    if (!fails("create_temporary")) return ::mkostemp(name, O_CLOEXEC);
    const size_t length = strlen(name);
    if (length >= 6) memcpy(name + length - 6, "failed", 6);
    return -1;
}

int fchown(int fd, uid_t uid, gid_t gid) { return fails("fchown") ? -1 : ::fchown(fd, uid, gid); }

int fchmod(int fd, mode_t mode) { return fails("fchmod") ? -1 : ::fchmod(fd, mode); }

ssize_t write(int fd, const void *bytes, size_t size) {
    if (fails("write")) return -1;
    return ::write(fd, bytes, store_faults::armed.short_writes && size > 7 ? 7 : size);
}

int fsync(int fd) {
    const bool directory = store_faults::directories.count(fd) != 0;
    return fails(directory ? "fsync(directory)" : "fsync") ? -1 : 0;
}

int rename(const char *from, const char *to) { return fails("rename") ? -1 : std::rename(from, to); }

int open_directory(const char *path) {
    if (fails("open_directory")) return -1;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A number the store closes may come back as a file's: only the latest
    // directory counts.
    store_faults::directories = {fd};
    return fd;
}

}  // namespace state_syscalls
}  // namespace sim
