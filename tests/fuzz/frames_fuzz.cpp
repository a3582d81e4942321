// libFuzzer harness for the sync frame reader at both ends (the client's
// receive and the master's wait_cmd) and the client's reading of replies.
// The input is written into a socket pair whose writing end is then shut,
// so every read ends. Built and run by scripts/fuzz.sh.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "sync/transport.h"

namespace {

struct Pair {
    int fd[2] = {-1, -1};
    explicit Pair(const uint8_t* data, size_t size) {
        if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) abort();
        int buf = 1 << 20;
        setsockopt(fd[1], SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
        setsockopt(fd[0], SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
        if (size > 0 && send(fd[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL) < 0) abort();
        shutdown(fd[1], SHUT_WR);
    }
    ~Pair() {
        close(fd[0]);
        close(fd[1]);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setenv("TLX_LOG", "none", 1), true);
    (void)ready;
    if (size > 200000) return 0;
    {
        Pair p(data, size);
        tlx::Frame f;
        for (int i = 0; i < 64 && tlx::frame_recv(p.fd[0], 0, f) == 1; ++i) {
            std::string text = f.text();
            Json::Value root;
            int error = 0;
            int64_t t = 0;
            tlx::parse_reply(text, root, error);
            tlx::parse_time_reply(text, t);
        }
    }
    {
        Pair p(data, size);
        std::string out;
        for (int i = 0; i < 64 && tlx::wait_cmd(p.fd[0], 0, out) > 0; ++i) {
            if (out.size() > (64u << 20)) out.clear();
        }
    }
    // The bytes as a reply text, as the client reads one.
    std::string text(reinterpret_cast<const char*>(data), size);
    Json::Value root;
    int error = 0;
    int64_t t = 0;
    tlx::parse_reply(text, root, error);
    tlx::parse_time_reply(text, t);
    return 0;
}
