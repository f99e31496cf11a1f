// Runs the vesmora tool as a child process (through the emulator in a cross
// build) and collects its exit code, standard output and standard error.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tool_test {

struct Result {
    int exit = -1;
    std::string out;
    std::string err;
};

struct Running {
    int pid = -1;
    int out_fd = -1;
    int err_fd = -1;
};

// The environment of every child: the parent's, with XDG_STATE_HOME and HOME
// pointing into the test's own directory so that no test can reach the
// user's board state, and LC_ALL=C.UTF-8.
class ToolRunner {
public:
    explicit ToolRunner(std::string home);

    void set_env(const std::string &name, const std::string &value) { env_[name] = value; }
    // Runs in the child before it starts the tool (a resource limit, say).
    void set_in_child(std::function<void()> in_child) { in_child_ = std::move(in_child); }
    void unset_env(const std::string &name) { env_.erase(name); }

    Running start(const std::vector<std::string> &args) const;
    static Result finish(Running running);
    Result run(const std::vector<std::string> &args) const { return finish(start(args)); }

private:
    std::map<std::string, std::string> env_;
    std::function<void()> in_child_;
};

// The words of a command line, split at spaces.
std::vector<std::string> words(const std::string &line);

}  // namespace tool_test
