// Runs the fuzz target once per file, without libFuzzer: the committed
// corpus as an ordinary test on every build. Arguments are files or
// directories (every regular file in them, in name order). A failing input
// aborts the run after its name has been printed. Afterwards every function
// of the export list must have been run, and every driver function of the
// driver list called, by some input: the fuzzer's expectations
// (operation_fuzzer.cpp) check what they see, so an export or a driver
// function that no input reaches is one they do not cover.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "operation_fuzzer.h"
#include "replay_drivers.h"

namespace fs = std::filesystem;

int main(int argc, char **argv) {
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        if (fs::is_directory(arg)) {
            for (const auto &entry : fs::directory_iterator(arg))
                if (entry.is_regular_file()) inputs.push_back(entry.path());
        } else {
            inputs.push_back(arg);
        }
    }
    std::sort(inputs.begin(), inputs.end());
    if (inputs.empty()) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    for (const fs::path &path : inputs) {
        std::ifstream file(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file),
                                         std::istreambuf_iterator<char>()};
        std::printf("%s\n", path.filename().c_str());
        std::fflush(stdout);
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("replayed %zu inputs\n", inputs.size());
    int unreached = 0;
    for (size_t k = 0; k < fuzz::operation_count(); ++k) {
        if (fuzz::operation_runs(k) != 0) continue;
        std::fprintf(stderr,
                     "no input runs export %s (drivers/export_list.h): fuzz/make_corpus.py must "
                     "give it a seed\n",
                     fuzz::operation_name(k));
        ++unreached;
    }
    for (size_t d = 0; d < replay::kDriverCount; ++d) {
        if (replay::calls_per_driver[d] != 0) continue;
        std::fprintf(stderr,
                     "no input reaches driver function %s: fuzz/operation_fuzzer.cpp must expect its "
                     "calls and fuzz/make_corpus.py give it a seed\n",
                     replay::name(static_cast<replay::Driver>(d)));
        ++unreached;
    }
    return unreached == 0 ? 0 : 1;
}
