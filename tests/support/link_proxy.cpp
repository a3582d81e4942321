/*
 * Relays TCP links between a loopback listening port and a target port, cutting each at a
 * pseudo-random time when cuts are enabled. The constructor opens the listener and starts a single
 * thread, which polls the listener and both ends of all links, passes on readable bytes, and
 * closes a link when either end is gone or its time is up. The link list lives inside that thread,
 * so it needs no lock; other threads see only the atomic counters and the stop flag. The
 * destructor sets the flag, joins the thread and then closes the listener.
 */
#include "support/link_proxy.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "core/util/util.h"
#include "support/fake_master.h"

namespace tlx_test {

namespace {

struct Link {
    int a, b;        // accepted side, target side
    int64_t cut_at;  // tick when the proxy cuts it; 0 never
};

int connect_local(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Moves what is readable on from to to; false when either side is gone.
bool pass(int from, int to) {
    char buf[65536];
    ssize_t n = recv(from, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return false;
    // Nothing to read or an interrupted call leaves the link up; other errors end it.
    if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    for (ssize_t off = 0; off < n;) {
        ssize_t w = send(to, buf + off, static_cast<size_t>(n - off), MSG_NOSIGNAL);
        if (w <= 0) return false;
        off += w;
    }
    return true;
}

}  // namespace

LinkProxy::LinkProxy(int target_port, int cut_ms, uint64_t seed)
    : target_port_(target_port), cut_ms_(cut_ms), rng_(seed * 2654435761ULL + 1) {
    listen_fd_ = listen_loopback(0, &port_);
    thread_ = std::thread([this] { loop(); });
}

LinkProxy::~LinkProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
}

void LinkProxy::loop() {
    // Both descriptors of a link belong to this list, and drop closes them together, so the end of
    // one side ends the other.
    std::vector<Link> links;
    auto drop = [&](size_t i) {
        close(links[i].a);
        close(links[i].b);
        links.erase(links.begin() + static_cast<long>(i));
    };
    while (!stop_.load()) {
        std::vector<struct pollfd> fds;
        fds.push_back({listen_fd_, POLLIN, 0});
        for (const Link& l : links) {
            fds.push_back({l.a, POLLIN, 0});
            fds.push_back({l.b, POLLIN, 0});
        }
        if (poll(fds.data(), fds.size(), 20) < 0) continue;
        int64_t now = tlx::tick_ms();
        // Links first (their indexes match fds), newest accepted last.
        for (size_t i = links.size(); i-- > 0;) {
            const struct pollfd& pa = fds[1 + 2 * i];
            const struct pollfd& pb = fds[2 + 2 * i];
            bool ok = true;
            if (pa.revents) ok = pass(links[i].a, links[i].b);
            if (ok && pb.revents) ok = pass(links[i].b, links[i].a);
            // Checked after passing data, so bytes already readable in this round still get
            // through, up to one buffer a side. Polls last up to 20 ms, so a cut can come that
            // much late.
            if (ok && links[i].cut_at != 0 && now >= links[i].cut_at) {
                ++cuts_;
                ok = false;
            }
            if (!ok) drop(i);
        }
        if (fds[0].revents & POLLIN) {
            int a = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (a < 0) continue;
            int b = connect_local(target_port_);
            if (b < 0) {
                close(a);
                continue;
            }
            ++links_;
            int64_t cut_at = 0;
            if (cut_ms_ > 0) {
                rng_ = rng_ * 6364136223846793005ULL + 1442695040888963407ULL;
                // With cut_ms_ 200 the delay is 1 to 200 ms. The shift drops the low bits, which
                // are the least random in a generator of this kind.
                cut_at =
                    now + 1 + static_cast<int64_t>((rng_ >> 33) % static_cast<uint64_t>(cut_ms_));
            }
            links.push_back({a, b, cut_at});
        }
    }
    for (size_t i = links.size(); i-- > 0;) drop(i);
}

}  // namespace tlx_test
