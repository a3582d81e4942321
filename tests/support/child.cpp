/*
 * Runs a program as a separate process so a test can read its output and end it. The constructor
 * builds the argument array, points descriptors 1 and 2 at files and spawns. From then on a
 * positive pid_ means there is a process still to be reaped. Both stop() and the destructor rely
 * on that, so whichever reaps first must leave nothing for the other.
 */
#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "core/util/util.h"
#include "support/support.h"

extern char** environ;

namespace tlx_test {

std::string read_all(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

Child::Child(const std::string& binary, const std::vector<std::string>& args,
             const std::string& name) {
    static int n = 0;
    out_ = path((name.empty() ? "child" + std::to_string(++n) : name) + ".out");
    std::vector<std::string> argv_s = {binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of argv_s, so that vector has to be complete before this
    // loop and outlive the spawn.
    for (std::string& a : argv_s) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, (out_ + ".err").c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    if (posix_spawn(&pid_, binary.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
}

Child::~Child() {
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
}

int Child::stop(int sig, int timeout_ms) {
    if (pid_ <= 0) return -1;
    kill(pid_, sig);
    int st = 0;
    for (int waited = 0; waited < timeout_ms; waited += 10) {
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
            // A reaped pid can be given to another process, so it is forgotten here and the
            // destructor won't signal it. On a timeout pid_ is kept, and the destructor still
            // kills the child.
            pid_ = -1;
            return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        tlx::sleep_ms(10);
    }
    return -1;
}

}  // namespace tlx_test
