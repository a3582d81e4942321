// A process of the tallyra host program for tests, started with posix_spawn,
// its output in files under the application directory; killed with SIGKILL
// if the test leaves it running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tlx_test {

std::string read_all(const std::string& path);

// What a program run to its end left.
struct Outcome {
    int status = -1;  // exit status, or 128 + signal
    std::string out, err;
};

// Runs binary with args to its end, its output in files named by tag under
// the application directory. stdin_text, when given, is its standard input;
// environment variables whose "NAME=" starts with one of drop_env are not
// passed on. A sanitizer's finding in the program fails the calling test.
Outcome run_to_end(const std::string& binary, const std::vector<std::string>& args,
                   const std::string& tag, const std::string* stdin_text = nullptr,
                   const std::vector<std::string>& drop_env = {});

class Child {
  public:
    // binary is run with args; stdout and stderr go to <name>.out and
    // <name>.out.err under the application directory (name: child<n>).
    Child(const std::string& binary, const std::vector<std::string>& args,
          const std::string& name = "");
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }
    std::string out() const { return read_all(out_); }
    std::string err() const { return read_all(out_ + ".err"); }
    bool says(const std::string& text) const { return out().find(text) != std::string::npos; }
    // Sends sig and waits up to timeout_ms for the exit; the exit status,
    // 128 + signal, or -1 when it did not end in time.
    int stop(int sig, int timeout_ms = 10000);

  private:
    pid_t pid_ = -1;
    std::string out_;
};

}  // namespace tlx_test
