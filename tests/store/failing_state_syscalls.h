// System calls of the state's writer that fail on demand: the Nth call from
// the moment a fault is armed fails with the fault's errno, and with a
// lasting fault every call after it too. Linked in place of
// sim/state_syscalls.cpp.
#pragma once

#include <string>

namespace store_faults {

struct Fault {
    int nth = 0;              // the call to fail, counted from 1 since arm()
    int error = 0;            // its errno
    bool lasting = false;     // every later call fails as well
    bool short_writes = false;  // no failure: each write writes at most 7 bytes
};

void arm(const Fault &fault);
void disarm();

// The first call that failed since arm(), as "write" or "fsync(directory)";
// "" when none did.
std::string failed_call();

}  // namespace store_faults
