// The one socket helper: IPv4 resolution, time-outs, whole sends and exact
// receives. Every send uses MSG_NOSIGNAL so SIGPIPE never reaches the host.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/util/util.h"

namespace tlx {

// A failed lookup returns before out is touched, so callers must test the result before they read
// the text.
uint32_t resolve_host(const char* host, char* out, size_t out_size) {
    if (host == nullptr) return 0;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0 || res == nullptr) return 0;
    uint32_t addr = 0;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        if (ai->ai_family == AF_INET) {
            // Copied out here because freeaddrinfo releases the whole list, this entry included.
            addr = reinterpret_cast<struct sockaddr_in*>(ai->ai_addr)->sin_addr.s_addr;
            break;
        }
    }
    freeaddrinfo(res);
    if (addr != 0 && out != nullptr && out_size > 0) {
        struct in_addr in;
        in.s_addr = addr;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, &in, text, sizeof text)) {
            snprintf(out, out_size, "%s", text);
        } else {
            out[0] = '\0';
        }
    }
    return addr;
}

// Splits the time into seconds and microseconds: 1500 ms becomes 1 s and 500000 us. Zero means no
// time-out to the socket layer, not an immediate return.
bool set_recv_timeout(int fd, int ms) {
    struct timeval tv;
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    return setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

// Reads the flags first and changes one bit, so the descriptor's other status flags survive.
bool set_nonblocking(int fd, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return fcntl(fd, F_SETFL, flags) == 0;
}

namespace {

// Milliseconds left until deadline (a tick_ms value); -1 stays "no limit".
int remaining_ms(int64_t deadline) {
    if (deadline < 0) return -1;
    int64_t left = deadline - tick_ms();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Turns a time-out into one fixed end point, so that a loop which waits several times spends a
// single budget instead of starting afresh on each round.
int64_t deadline_after(int timeout_ms) {
    return timeout_ms < 0 ? -1 : tick_ms() + timeout_ms;
}

}  // namespace

// A result of 1 means the next call will not block, not that it will succeed: poll also reports
// errors and hang-ups as events. tcp_connect therefore asks for SO_ERROR afterwards.
int wait_socket(int fd, bool for_write, int timeout_ms) {
    struct pollfd pfd = {fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0};
    int64_t deadline = deadline_after(timeout_ms);
    for (;;) {
        int r = poll(&pfd, 1, remaining_ms(deadline));
        if (r > 0) return 1;
        if (r == 0) return 0;
        // A signal is not a failure; the next round polls for just the time that is left.
        if (errno != EINTR) return -1;
    }
}

// After -1 part of the data may already have gone out, so the stream can no longer be used for
// whole messages. A length of zero returns 0 without a send.
ssize_t send_all(int fd, const void* data, size_t len, int timeout_ms) {
    const char* p = static_cast<const char*>(data);
    size_t done = 0;
    int64_t deadline = deadline_after(timeout_ms);
    while (done < len) {
        // Never blocks inside send: a peer that stops reading fills the
        // buffer, and the wait for room is bounded by the deadline.
        ssize_t n = send(fd, p + done, len - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) {
            int left = remaining_ms(deadline);
            // Waits in slices of at most 10 ms and then tries send again: 250 ms left waits 10, 4
            // ms left waits 4, no limit waits 10. A slice that ends without room is no error; a
            // failed wait is reported as a time-out.
            if (left == 0 || wait_socket(fd, true, left < 0 || left > 10 ? 10 : left) < 0) {
                errno = ETIMEDOUT;
                return -1;
            }
        } else if (errno != EINTR) {
            return -1;
        }
    }
    return static_cast<ssize_t>(len);
}

ssize_t recv_exact(int fd, void* buf, size_t len, int timeout_ms) {
    char* p = static_cast<char*>(buf);
    size_t done = 0;
    int64_t deadline = deadline_after(timeout_ms);
    while (done < len) {
        // Without a deadline the poll is skipped and recv itself does the blocking, so a limit set
        // by set_recv_timeout still applies and comes back as recv's own -1.
        if (deadline >= 0) {
            int w = wait_socket(fd, false, remaining_ms(deadline));
            if (w <= 0) {
                if (w == 0) errno = ETIMEDOUT;
                return -1;
            }
        }
        ssize_t n = recv(fd, p + done, len - done, 0);
        // The peer has closed. The count is below len here, possibly 0, so callers must compare it
        // with len to notice a short read.
        if (n == 0) return static_cast<ssize_t>(done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return n;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// timeout_ms bounds the wait for the connection, not the name lookup before it. The caller owns
// the returned descriptor; on the failure paths it is closed here.
int tcp_connect(const std::string& host, int port, int timeout_ms, ConnectFailure* why) {
    ConnectFailure local;
    // The local stands in when the caller passes no record, so the steps below can write to f
    // without testing for null.
    ConnectFailure& f = why ? *why : local;
    f = ConnectFailure{};
    uint32_t addr = resolve_host(host.c_str(), nullptr, 0);
    // The range is checked before the cast to 16 bits below, where 65536 would turn into 0.
    if (addr == 0 || port <= 0 || port > 65535) {
        f.stage = ConnectFailure::resolve;
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        f = ConnectFailure{ConnectFailure::create, errno};
        return -1;
    }
    // Small request/reply exchanges: no waiting for more bytes to fill a segment.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Makes connect return at once with EINPROGRESS, so that wait_socket can bound the wait.
    set_nonblocking(fd, true);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addr;
    int r = connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa);
    if (r != 0 && errno != EINPROGRESS) {
        // errno is saved before close, which may overwrite it.
        f = ConnectFailure{ConnectFailure::refused, errno};
        close(fd);
        return -1;
    }
    if (r != 0) {
        int w = wait_socket(fd, true, timeout_ms);
        int err = 0;
        socklen_t len = sizeof err;
        if (w == 0) {
            f.stage = ConnectFailure::timeout;
        } else if (w < 0) {
            f = ConnectFailure{ConnectFailure::wait, errno};
        } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            f = ConnectFailure{ConnectFailure::refused, err != 0 ? err : errno};
        }
        if (f.stage != ConnectFailure::none) {
            close(fd);
            return -1;
        }
    }
    // Back to blocking mode, which recv_exact without a time limit relies on: a non-blocking recv
    // would give EAGAIN as soon as no data was waiting.
    set_nonblocking(fd, false);
    return fd;
}

void log_connect_failure(const ConnectFailure& why) {
    switch (why.stage) {
        case ConnectFailure::timeout:
            log("socketConnect: SocketConnect timeout");
            break;
        case ConnectFailure::wait:
            log("socketConnect: SocketConnect select() fail. errno:%ld",
                static_cast<long>(why.error));
            break;
        case ConnectFailure::refused:
            log("socketConnect: SocketConnect fail. errno: %d", why.error);
            break;
        default:
            break;
    }
}

void shutdown_socket(int fd) {
    if (fd >= 0) shutdown(fd, SHUT_RDWR);
}

void close_socket(int fd) {
    if (fd >= 0) close(fd);
}

}  // namespace tlx
