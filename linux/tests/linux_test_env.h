// Fixtures of the Linux driver tests: a private directory tree standing in
// for /sys and /etc, the libraries' environment, and a fresh start of every
// library state for each test.
#pragma once

#include <gtest/gtest.h>

#include <sys/types.h>

#include <string>

namespace linux_test {

// A directory below the working directory, removed with everything in it.
class Tree {
public:
    Tree();
    ~Tree();
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;

    const std::string &path() const { return root_; }
    std::string at(const std::string &relative) const { return root_ + "/" + relative; }
    // Writes a file, creating the directories above it (a regular file
    // that holds the content already is left alone).
    void write(const std::string &relative, const std::string &content) const;
    std::string read(const std::string &relative) const;  // "<missing>" when absent
    void link(const std::string &target, const std::string &relative) const;
    void remove(const std::string &relative) const;

private:
    std::string root_;
};

// Sets VESMORA_LINUX_ROOT and VESMORA_LINUX_CONFIG (unset when empty),
// VESMORA_LINUX_DEBUG when asked, and forgets all library state.
void use_environment(const std::string &root, const std::string &config, bool debug = false);

// Waits for a child process 30 s at most (a bound on a hang: the children
// of the tests take milliseconds), then kills it by its PID. Its exit
// status, or -1 when it had to be killed or did not exit.
int wait_child(pid_t child);

// A test with its own tree, a configuration file in it and the root set to it.
class LinuxTest : public ::testing::Test {
protected:
    Tree tree;
    void configure(const std::string &text, bool debug = false) {
        tree.write("etc/linux-drivers.conf", text);
        use_environment(tree.path(), tree.at("etc/linux-drivers.conf"), debug);
    }
    void SetUp() override { configure(""); }
    void TearDown() override { use_environment("", ""); }
};

}  // namespace linux_test
