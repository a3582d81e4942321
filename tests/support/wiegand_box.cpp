// The fake Wiegand box: one listening socket on a loopback address of its
// own, an accept loop and a thread per connection, all bounded in time.
#include "support/wiegand_box.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

namespace tlx_test {

namespace {

// No fake lives longer than this, whatever the test does.
constexpr int kLifetimeMs = 120000;
// A connection is served at most this long.
constexpr int kConnectionMs = 20000;

// Runs a small TCP server that takes one request frame per connection, records it and answers by
// mode. The constructor binds a loopback address and starts the accept thread, which hands each
// connection to a thread running serve. Counters, frames, mode and reply are shared under one
// mutex, and a condition variable announces new frames, answers and the release of held
// connections. Waits on sockets are cut into 50 ms polls so that the stop flag is noticed soon.
// The destructor depends on this to join the threads without long delays.
int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string random_loopback() {
    // The generator is shared by the whole process and is not thread-safe by itself, hence the
    // lock.
    static std::mutex mu;
    static std::mt19937 rng(std::random_device{}());
    std::lock_guard<std::mutex> lock(mu);
    std::uniform_int_distribution<int> part(1, 254);
    return "127." + std::to_string(part(rng)) + "." + std::to_string(part(rng)) + "." +
           std::to_string(part(rng));
}

sockaddr_in address_of(const std::string& addr, int port) {
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &sa.sin_addr);
    return sa;
}

// Reads n bytes unless the peer closes, the stop flag is set or the
// deadline passes; returns what it read.
std::string read_bounded(int fd, size_t n, int64_t deadline, const std::atomic<bool>& stop) {
    std::string out;
    char buf[4096];
    while (out.size() < n && !stop.load() && now_ms() < deadline) {
        pollfd p = {fd, POLLIN, 0};
        // A timeout is no failure here: it goes back to the loop condition, which looks at the
        // stop flag and the deadline.
        if (poll(&p, 1, 50) <= 0) continue;
        // Asks for no more than is still missing, so bytes beyond n stay in the socket for the
        // next read.
        ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

std::string answer(uint8_t result) {
    const unsigned char a[11] = {0xF0, 0x55, 0x55, 0xAA, 0xAA, result, 0, 0, 0, 0, 0xF2};
    return std::string(reinterpret_cast<const char*>(a), sizeof a);
}

}  // namespace

FakeWiegandBox::FakeWiegandBox(Mode mode, const std::string& addr, int port) : mode_(mode) {
    // Only random picks are retried, up to 20 times; a given address gets a single try.
    for (int attempt = 0; attempt < 20 && fd_ < 0; ++attempt) {
        std::string a = addr.empty() ? random_loopback() : addr;
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            why_ = std::string("socket: ") + strerror(errno);
            return;
        }
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in sa = address_of(a, port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || listen(fd, 64) != 0) {
            // Saved first, because close may overwrite errno before the message is built.
            int err = errno;
            close(fd);
            why_ = "cannot listen on " + a + ":" + std::to_string(port) + ": " + strerror(err);
            // Only an address in use is worth another random pick.
            if (err != EADDRINUSE || !addr.empty()) return;
            continue;
        }
        fd_ = fd;
        addr_ = a;
        // An earlier pick may have left its error here.
        why_.clear();
    }
    // Started last, since the accept loop reads fd_ without a lock.
    if (fd_ >= 0) acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. The stop flag and the release let waiting threads finish, and the acceptor is
// joined first so that no worker can be added after the list is taken. Workers are joined without
// holding mu_, which they need on their way out. The listening socket closes once nobody polls it.
FakeWiegandBox::~FakeWiegandBox() {
    stop_.store(true);
    {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
    }
    cv_.notify_all();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mu_);
        workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    if (fd_ >= 0) close(fd_);
}

void FakeWiegandBox::accept_loop() {
    int64_t end = now_ms() + kLifetimeMs;
    while (!stop_.load() && now_ms() < end) {
        pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        ++accepted_;
        // Added under mu_, the lock under which the destructor takes the list.
        workers_.emplace_back([this, c] { serve(c); });
    }
}

void FakeWiegandBox::serve(int fd) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (++open_ > peak_) peak_ = open_;
    }
    int64_t deadline = now_ms() + kConnectionMs;
    std::string head = read_bounded(fd, 8, deadline, stop_);
    std::string frame = head;
    if (head.size() == 8) {
        // Bytes 6 and 7 hold a length, high byte first, and three more bytes follow the counted
        // ones. A length of 00 05 means 8 further bytes, 16 for the whole frame.
        size_t len = (static_cast<uint8_t>(head[6]) << 8) | static_cast<uint8_t>(head[7]);
        frame += read_bounded(fd, len + 3, deadline, stop_);
    }
    Mode mode;
    std::string reply;
    {
        std::unique_lock<std::mutex> lock(mu_);
        frames_.push_back(frame);
        cv_.notify_all();
        if (mode_ == Mode::hold) {
            // Waiting gives up mu_, so other connections and the test go on meanwhile. It ends on
            // release or after 20 seconds, whichever comes first.
            cv_.wait_for(lock, std::chrono::milliseconds(kConnectionMs),
                         [this] { return released_; });
        }
        // The mode is read after the wait, so a change made while the connection was held decides
        // its answer; if it is still hold, the answer is ack.
        mode = mode_ == Mode::hold ? Mode::ack : mode_;
        reply = reply_;
    }
    std::string out;
    if (mode == Mode::ack) out = answer(0x04);
    if (mode == Mode::refuse) out = answer(0x05);
    if (mode == Mode::reply) out = reply;
    if (mode == Mode::silent) {
        // Keep the connection open until the client gives up or the box stops.
        char b;
        while (!stop_.load() && now_ms() < deadline) {
            pollfd p = {fd, POLLIN, 0};
            // Whatever the client sends is dropped; only its close or an error ends the loop
            // early.
            if (poll(&p, 1, 50) > 0 && recv(fd, &b, 1, 0) <= 0) break;
        }
    } else if (!stop_.load()) {
        if (!out.empty()) send(fd, out.data(), out.size(), MSG_NOSIGNAL);
        std::lock_guard<std::mutex> lock(mu_);
        ++answered_;
        cv_.notify_all();
    }
    close(fd);
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
}

// Wakes nobody: a held connection sees the new mode only when its wait ends.
void FakeWiegandBox::set_mode(Mode mode) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
}

void FakeWiegandBox::set_reply(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = bytes;
}

void FakeWiegandBox::release() {
    {
        std::lock_guard<std::mutex> lock(mu_);
        released_ = true;
    }
    cv_.notify_all();
}

std::vector<std::string> FakeWiegandBox::frames() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_;
}

size_t FakeWiegandBox::frame_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return frames_.size();
}

bool FakeWiegandBox::wait_frames(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    // True at once when enough frames are already there; the predicate also guards against wakeups
    // meant for others.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return frames_.size() >= n; });
}

size_t FakeWiegandBox::answered() {
    std::lock_guard<std::mutex> lock(mu_);
    return answered_;
}

int FakeWiegandBox::peak_connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return peak_;
}

size_t FakeWiegandBox::connections() {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

std::string FakeWiegandBox::unused_address(int port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        std::string a = random_loopback();
        // Free when it can be bound, so nobody listens there; closed again at once.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) break;
        sockaddr_in sa = address_of(a, port);
        // Bound but never listened on, so a later connect is refused. An empty string comes back
        // when no pick could be bound.
        bool free = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        close(fd);
        if (free) return a;
    }
    return std::string();
}

}  // namespace tlx_test
