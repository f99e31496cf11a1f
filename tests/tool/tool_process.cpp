/*
 * Starts the tool as a child process with its output on two pipes, then collects what it printed
 * and how it ended. The constructor builds one environment map, from which start() makes envp anew
 * for each child, so a change made through set_env() reaches the next start and not a running
 * child. start() hands back the pid and the read ends of the pipes, and finish() drains both to
 * end of file before it reaps the child. Each Running goes to finish() exactly once, because that
 * is where its descriptors are closed and its process is waited for.
 */
#include "tool_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace tool_test {

std::vector<std::string> words(const std::string &line) {
    std::vector<std::string> out;
    std::istringstream in(line);
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

ToolRunner::ToolRunner(std::string home) {
    for (char **e = environ; *e != nullptr; ++e) {
        const char *eq = std::strchr(*e, '=');
        if (eq != nullptr) env_[std::string(*e, size_t(eq - *e))] = eq + 1;
    }
    env_["HOME"] = home;
    env_["XDG_STATE_HOME"] = home + "/state";
    env_.erase("VESMORA_SIM_BOARD");
    env_.erase("VESMORA_SIM_STATE");
    // One character set for every run: UTF-8, so that temperatures print
    // with the degree sign (a test sets another where it matters).
    env_.erase("LANG");
    env_.erase("LC_CTYPE");
    env_["LC_ALL"] = "C.UTF-8";
}

Running ToolRunner::start(const std::vector<std::string> &args) const {
    std::vector<std::string> command = words(VESMORA_TOOL_EMULATOR);
    command.push_back(VESMORA_TOOL_PATH);
    command.insert(command.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // argv points into the strings of command, so command must not grow or change from here until
    // the child has been started.
    for (std::string &word : command) argv.push_back(word.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto &[name, value] : env_) env_text.push_back(name + "=" + value);
    std::vector<char *> envp;
    for (std::string &entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);

    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    Running running;
    int error = 0;
    // posix_spawn has no place for a callback, so a hook needs a plain fork with the same
    // redirections made by hand.
    if (in_child_) {
        running.pid = fork();
        if (running.pid == 0) {
            const int null_fd = open("/dev/null", O_RDONLY);
            dup2(null_fd, 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            in_child_();
            execvpe(argv[0], argv.data(), envp.data());
            _exit(127);
        }
        if (running.pid < 0) error = errno;
    } else {
        error = posix_spawnp(&running.pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    }
    posix_spawn_file_actions_destroy(&actions);
    // The parent must drop its write ends, or finish() would wait for an end of file that cannot
    // come.
    close(out[1]);
    close(err[1]);
    if (error != 0) {
        close(out[0]);
        close(err[0]);
        throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(error));
    }
    running.out_fd = out[0];
    running.err_fd = err[0];
    return running;
}

Result ToolRunner::finish(Running running) {
    Result result;
    pollfd fds[2] = {{running.out_fd, POLLIN, 0}, {running.err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_count = 2;
    while (open_count > 0) {
        // Both pipes are watched together: reading one to its end first could block a child that
        // has filled the other.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || fds[k].revents == 0) continue;
            char buffer[4096];
            const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[k]->append(buffer, size_t(n));
            } else if (n == 0 || errno != EINTR) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    int status = 0;
    while (waitpid(running.pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal shows as 128 plus its number, as in a shell: SIGKILL (9) gives 137.
    result.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

}  // namespace tool_test
