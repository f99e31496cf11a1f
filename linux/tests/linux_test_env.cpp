/*
 * Gives the tests a scratch directory that stands in for the system's own, and a bounded wait for
 * child processes. The Tree constructor fixes an absolute root, the other methods reach files
 * through at() below it, and the destructor deletes the lot. Writing a file or link first creates
 * the directories above it.
 */
#include "linux_test_env.h"

#include <ftw.h>
#include <stdlib.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>


namespace linux_test {
namespace {

void make_parents(const std::string &path) {
    // Starts past a leading slash and makes each prefix in turn, so /a/b/c gives /a and /a/b.
    // Results are ignored, since an existing directory also fails.
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1))
        ::mkdir(path.substr(0, slash).c_str(), 0755);
}

}  // namespace

Tree::Tree() {
    char name[] = "linux-tree-XXXXXX";
    if (mkdtemp(name) == nullptr) throw std::runtime_error(std::string("mkdtemp: ") + strerror(errno));
    char *absolute = realpath(name, nullptr);
    root_ = absolute;
    free(absolute);
}

Tree::~Tree() {
    // FTW_DEPTH visits contents before their directory, which must be empty to be removed;
    // FTW_PHYS removes links instead of following them out of the tree.
    nftw(root_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); },
         16, FTW_DEPTH | FTW_PHYS);
}

void Tree::write(const std::string &relative, const std::string &content) const {
    // A file that holds it already is left as it is: the fault tests make
    // the same tree thousands of times, and a write goes to the disk.
    struct stat st;
    if (::lstat(at(relative).c_str(), &st) == 0 && S_ISREG(st.st_mode) && read(relative) == content) return;
    make_parents(at(relative));
    std::ofstream(at(relative), std::ios::binary | std::ios::trunc) << content;
}

std::string Tree::read(const std::string &relative) const {
    std::ifstream in(at(relative), std::ios::binary);
    if (!in) return "<missing>";
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void Tree::link(const std::string &target, const std::string &relative) const {
    make_parents(at(relative));
    ::unlink(at(relative).c_str());
    if (::symlink(target.c_str(), at(relative).c_str()) != 0)
        throw std::runtime_error("symlink " + relative + ": " + strerror(errno));
}

void Tree::remove(const std::string &relative) const { ::remove(at(relative).c_str()); }

int wait_child(pid_t child) {
    int status = 0;
    for (int k = 0; k < 30000; ++k) {
        const pid_t r = waitpid(child, &status, WNOHANG);
        if (r == child) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0) return -1;
        usleep(1000);
    }
    // The blocking wait reaps the killed child, so no zombie stays.
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return -1;
}

}  // namespace linux_test
