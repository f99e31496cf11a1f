// The fixture of the tool's process-level tests: a directory of the test's
// own in the build tree, with its own state file, HOME and XDG_STATE_HOME.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tool_process.h"

namespace tool_test {

namespace fs = std::filesystem;

inline std::string read_file(const fs::path &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void write_file(const fs::path &path, const std::string &text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string show(const Result &r) {
    return "exit " + std::to_string(r.exit) + "\n--- stdout\n" + r.out + "--- stderr\n" + r.err;
}

// The standard output of `r` as JSON: a failed expectation, and null, when
// it is not.
inline nlohmann::json parse(const Result &r) {
    nlohmann::json j;
    EXPECT_NO_THROW(j = nlohmann::json::parse(r.out)) << show(r);
    return j;
}

// A directory of the test's own in the build tree, its own state file in it.
class ToolTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        std::string name = std::string(info->test_suite_name()) + "." + info->name();
        for (char &c : name)
            if (c == '/') c = '_';
        dir = fs::path(VESMORA_TOOL_TEST_DIR) / name;
        fs::remove_all(dir);
        fs::create_directories(dir);
        state = dir / "state.json";
        runner = std::make_unique<ToolRunner>(dir.string());
    }

    // Runs `line` on this test's state file.
    Result run(const std::string &line) const { return runner->run(with_state(line)); }

    std::vector<std::string> with_state(const std::string &line) const {
        std::vector<std::string> args{"--state", state.string()};
        for (const std::string &w : words(line)) args.push_back(w);
        return args;
    }

    // Runs `line` and expects success with exactly `out` on stdout.
    void expect_out(const std::string &line, const std::string &out) const {
        const Result r = run(line);
        EXPECT_EQ(0, r.exit) << line << "\n" << show(r);
        EXPECT_EQ(out, r.out) << line << "\n" << show(r);
    }

    fs::path dir;
    fs::path state;
    std::unique_ptr<ToolRunner> runner;
};

}  // namespace tool_test
