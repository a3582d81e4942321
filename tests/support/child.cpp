#include "support/child.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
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

Outcome run_to_end(const std::string& binary, const std::vector<std::string>& args,
                   const std::string& tag, const std::string* stdin_text,
                   const std::vector<std::string>& drop_env) {
    static int n = 0;
    std::string base = path(tag + std::to_string(++n));
    std::vector<std::string> argv_s = {binary};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    std::vector<std::string> env_s;
    for (char** e = environ; *e; ++e) {
        bool drop = false;
        for (const std::string& d : drop_env) drop = drop || strncmp(*e, d.c_str(), d.size()) == 0;
        if (!drop) env_s.push_back(*e);
    }
    std::vector<char*> env;
    for (std::string& e : env_s) env.push_back(&e[0]);
    env.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (stdin_text) {
        std::ofstream(base + ".in") << *stdin_text;
        posix_spawn_file_actions_addopen(&fa, 0, (base + ".in").c_str(), O_RDONLY, 0);
    }
    posix_spawn_file_actions_addopen(&fa, 1, (base + ".out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&fa, 2, (base + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    Outcome r;
    pid_t pid;
    if (posix_spawn(&pid, binary.c_str(), &fa, nullptr, argv.data(), env.data()) == 0) {
        int st = 0;
        waitpid(pid, &st, 0);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    posix_spawn_file_actions_destroy(&fa);
    r.out = read_all(base + ".out");
    r.err = read_all(base + ".err");
    EXPECT_EQ(r.err.find("Sanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error:"), std::string::npos) << r.err;
    return r;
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
