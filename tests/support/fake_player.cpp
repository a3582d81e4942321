// The test signage player.
#include "support/fake_player.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "core/util/util.h"

namespace tlx_test {

namespace {

constexpr int kPollMs = 20;
constexpr uint32_t kLimit = 10485760;

int listen_on(int port, int rcvbuf, int* bound) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, so accepted sockets start with them. A small
    // segment size keeps the peer's send buffer from growing to megabytes
    // (it grows with the segment size, which is 64 KiB on loopback).
    if (rcvbuf > 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        int mss = 536;
        setsockopt(fd, IPPROTO_TCP, TCP_MAXSEG, &mss, sizeof mss);
    }
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 5) != 0) {
        close(fd);
        throw std::runtime_error("FakePlayer: can not listen");
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *bound = ntohs(sa.sin_port);
    return fd;
}

}  // namespace

int unused_port() {
    int port = 0;
    close(listen_on(0, 0, &port));
    return port;
}

FakePlayer::FakePlayer(int port, int rcvbuf) {
    listen_fd_ = listen_on(port, rcvbuf, &port_);
    thread_ = std::thread([this] { accept_loop(); });
}

FakePlayer::~FakePlayer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

void FakePlayer::send_raw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    outgoing_ += bytes;
}

void FakePlayer::drop() {
    drop_ = true;
}

std::vector<std::string> FakePlayer::texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
}

void FakePlayer::accept_loop() {
    while (!stop_) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) != 1) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        drop_ = false;
        ++connections_;
        serve(fd);
        close(fd);
        ++closed_;
    }
}

void FakePlayer::serve(int fd) {
    while (!stop_ && !drop_) {
        std::string out;
        {
            std::lock_guard<std::mutex> lock(mu_);
            out.swap(outgoing_);
        }
        if (!out.empty() && tlx::send_all(fd, out.data(), out.size(), 2000) < 0) return;
        pollfd p = {fd, static_cast<short>(stop_reading ? 0 : POLLIN), 0};
        int r = poll(&p, 1, kPollMs);
        if (r < 0 || (p.revents & (POLLHUP | POLLERR))) return;
        if (r == 0 || stop_reading) continue;
        unsigned char h[5];
        if (tlx::recv_exact(fd, h, 5, 2000) != 5) return;
        uint32_t len = h[1] | h[2] << 8 | h[3] << 16 | static_cast<uint32_t>(h[4]) << 24;
        if (len >= kLimit) return;
        std::string payload(len, '\0');
        if (len > 0 && tlx::recv_exact(fd, &payload[0], len, 2000) != static_cast<ssize_t>(len))
            return;
        if (h[0] == 9) {
            ++pings_;
        } else if (h[0] == 1) {
            std::lock_guard<std::mutex> lock(mu_);
            texts_.push_back(payload);
        } else {
            return;
        }
    }
}

}  // namespace tlx_test
