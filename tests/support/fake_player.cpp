// The test signage player.
#include "support/fake_player.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/util/util.h"

namespace tlx_test {

namespace {

constexpr int kPollMs = 20;
constexpr uint32_t kLimit = 10485760;

}  // namespace

// Closing the socket frees the port at once, so connecting to it is refused until something
// listens there again.
int unused_port() {
    int port = 0;
    close(listen_loopback(0, &port));
    return port;
}

FakePlayer::FakePlayer(int port, int rcvbuf) {
    listen_fd_ = listen_loopback(port, &port_, rcvbuf);
    thread_ = std::thread([this] { accept_loop(); });
}

FakePlayer::~FakePlayer() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

void FakePlayer::send_raw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    // Appends, so calls made before the next pass of serve() go out together as one run of bytes.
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
        // Reset for every new connection, so a drop() called while no client is connected has no
        // effect on the next one.
        drop_ = false;
        ++connections_;
        serve(fd);
        close(fd);
        // Raised after the close, so once closed() has gone up the descriptor is really gone.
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
        // With no events requested, poll still reports POLLHUP and POLLERR. A connection that
        // breaks is thus noticed even while reading is stopped.
        pollfd p = {fd, static_cast<short>(stop_reading ? 0 : POLLIN), 0};
        int r = poll(&p, 1, kPollMs);
        if (r < 0 || (p.revents & (POLLHUP | POLLERR))) return;
        // The flag is looked at again because a test may set it while poll waits; otherwise one
        // more frame would be read.
        if (r == 0 || stop_reading) continue;
        unsigned char h[5];
        if (tlx::recv_exact(fd, h, 5, 2000) != 5) return;
        uint32_t len = h[1] | h[2] << 8 | h[3] << 16 | static_cast<uint32_t>(h[4]) << 24;
        if (len >= kLimit) return;
        std::string payload(len, '\0');
        if (len > 0 && tlx::recv_exact(fd, &payload[0], len, 2000) != static_cast<ssize_t>(len))
            return;
        // Pings are counted but get no answer; a test that wants a pong queues it with send_raw().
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
