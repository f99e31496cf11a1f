// What the fuzz target (operation_fuzzer.cpp) offers the corpus replay
// (replay_main.cpp) besides its entry point: the exported functions an
// input can select and how many inputs ran each.
#pragma once

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace fuzz {

// The functions of the export list, in the selector's order (the list's).
size_t operation_count();
const char *operation_name(size_t index);
// Inputs that ran the function since the program started.
unsigned long operation_runs(size_t index);

}  // namespace fuzz
