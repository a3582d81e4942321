// The test master: frames are read and written here from their byte layout.
#include "support/fake_master.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "core/util/util.h"
#include "sync/sync.h"

namespace tlx_test {

namespace {

// Length of one wait, and so roughly how long an idle loop takes to notice the stop flag.
constexpr int kPollMs = 20;
// A frame announcing this many payload bytes or more ends the connection; the largest one accepted
// is 10485759.
constexpr uint32_t kLimit = 10485760;

std::string compact(const Json::Value& v) {
    return tlx::sync_json_text(v);
}

bool parse(const std::string& text, Json::Value& out) {
    return tlx::sync_json_parse(text, &out);
}

}  // namespace

// Writes the length lowest byte first: 300 is 0x12c and becomes 2c 01 00 00 after the opcode. The
// length is not tied to any payload, so a test can announce more bytes than it sends.
std::string raw_header(uint8_t opcode, uint32_t length) {
    std::string h(5, '\0');
    h[0] = static_cast<char>(opcode);
    for (int i = 0; i < 4; ++i) h[1 + i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return h;
}

std::string raw_frame(uint8_t opcode, const std::string& payload) {
    return raw_header(opcode, static_cast<uint32_t>(payload.size())) + payload;
}

int listen_loopback(int port, int* bound, int rcvbuf) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Set before listen, so accepted sockets start with them. A small
    // segment size keeps the peer's send buffer from growing as fast (it
    // grows with the segment size, which is 64 KiB on loopback).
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
        throw std::runtime_error("listen_loopback: can not listen");
    }
    // With port 0 the kernel picks the port during bind, so the real number has to be read back
    // from the socket.
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    *bound = ntohs(sa.sin_port);
    return fd;
}

int free_loopback_port() {
    int port = 0;
    close(listen_loopback(0, &port));
    return port;
}

FakeMaster::FakeMaster(int port) {
    // The socket is listening and port_ is set before the thread starts. A client can therefore
    // connect as soon as the constructor returns, and port_ needs no lock because it isn't written
    // again.
    listen_fd_ = listen_loopback(port, &port_);
    thread_ = std::thread([this] { accept_loop(); });
}

FakeMaster::~FakeMaster() {
    // The order matters: the thread polls listen_fd_ until it sees the flag, so the descriptor may
    // be closed only after the join.
    stop_ = true;
    thread_.join();
    close(listen_fd_);
}

void FakeMaster::set_object_filter(std::function<bool(const Json::Value&)> accept) {
    // serve() calls the filter while holding this same non-recursive mutex. A filter that calls
    // received(), acknowledged() or another locking method of this object would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    accept_ = std::move(accept);
}

void FakeMaster::inject_raw(const std::string& bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    // Replaces bytes still waiting from an earlier call; it does not append to them.
    inject_ = bytes;
}

std::vector<std::string> FakeMaster::received() {
    std::lock_guard<std::mutex> lock(mu_);
    return received_;
}

std::vector<std::string> FakeMaster::acknowledged() {
    std::lock_guard<std::mutex> lock(mu_);
    return acknowledged_;
}

std::vector<std::string> FakeMaster::login_texts() {
    std::lock_guard<std::mutex> lock(mu_);
    return login_texts_;
}

void FakeMaster::accept_loop() {
    while (!stop_) {
        pollfd p = {listen_fd_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) != 1) continue;
        int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        ++connections_;
        // Runs until the connection ends, so further clients wait in the listen backlog meanwhile.
        serve(fd);
        close(fd);
    }
}

// Reads one whole frame, polling so a stop ends the wait; false when the
// peer closed, the stop flag is set or the frame breaks the rules.
bool FakeMaster::read_frame(int fd, uint8_t& op, std::string& payload) {
    // The wait for a frame's first byte has no limit of its own, so an idle connection stays open.
    // Once bytes arrive, header and payload are each read with a timeout of 2000 ms.
    for (;;) {
        if (stop_) return false;
        pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, kPollMs);
        if (r == 1) break;
        if (r < 0) return false;
    }
    unsigned char h[5];
    if (tlx::recv_exact(fd, h, 5, 2000) != 5) return false;
    op = h[0];
    // The top byte is widened to unsigned before its shift, since a value of 128 or more shifted
    // by 24 doesn't fit a signed int.
    uint32_t len = h[1] | h[2] << 8 | h[3] << 16 | static_cast<uint32_t>(h[4]) << 24;
    // Checked before the payload is allocated, so an oversized length costs no memory.
    if (len >= kLimit) return false;
    payload.assign(len, '\0');
    return len == 0 || tlx::recv_exact(fd, &payload[0], len, 2000) == static_cast<ssize_t>(len);
}

void FakeMaster::reply(int fd, const std::string& json) {
    // The NUL counts towards the frame length: a reply of 20 characters is sent with length 21.
    std::string payload = json;
    payload.push_back('\0');  // a master's text frames end in NUL
    std::string f = raw_frame(1, payload);
    tlx::send_all(fd, f.data(), f.size(), 2000);
}

void FakeMaster::serve(int fd) {
    uint8_t op = 0;
    std::string payload;
    while (read_frame(fd, op, payload)) {
        if (op == 9) {
            ++pings_;
            if (stall) continue;
            std::string pong = raw_header(10, 0);
            tlx::send_all(fd, pong.data(), pong.size(), 2000);
            continue;
        }
        if (op != 1) return;
        Json::Value req;
        if (!parse(payload, req) || !req.isObject()) return;
        if (stall) continue;
        if (cut_next.exchange(false)) return;
        std::string cmd = req["cmd"].asString();
        if (cmd == "login") {
            {
                std::lock_guard<std::mutex> lock(mu_);
                login_texts_.push_back(payload);
            }
            ++logins_;
            if (refuse_logins > 0) {
                --refuse_logins;
                reply(fd, "{\"err_msg\":\"invalid username or password\",\"error\":1}");
            } else {
                reply(fd, "{\"err_msg\":\"ok\",\"error\":0}");
            }
        } else if (cmd == "get_time") {
            ++get_times_;
            if (omit_time.load())
                reply(fd, "{\"err_msg\":\"ok\",\"error\":0}");
            else
                reply(fd, "{\"err_msg\":\"ok\",\"error\":0,\"utc_timestamp\":" +
                              std::to_string(master_time.load()) + "}");
        } else if (cmd == "insert_record") {
            bool ok = true;
            std::string raw;
            for (const Json::Value& obj : req["param"]["records"]) {
                std::lock_guard<std::mutex> lock(mu_);
                received_.push_back(compact(obj));
                if (accept_ && !accept_(obj)) ok = false;
            }
            {
                std::lock_guard<std::mutex> lock(mu_);
                raw.swap(inject_);
            }
            int delay = insert_delay_ms;
            for (int waited = 0; waited < delay && !stop_; waited += kPollMs)
                tlx::sleep_ms(kPollMs);
            if (!raw.empty()) {
                tlx::send_all(fd, raw.data(), raw.size(), 2000);
                continue;
            }
            if (ok) {
                std::lock_guard<std::mutex> lock(mu_);
                for (const Json::Value& obj : req["param"]["records"]) {
                    acknowledged_.push_back(compact(obj));
                    ++acknowledged_count_;
                }
            }
            reply(fd, ok ? "{\"err_msg\":\"ok\",\"error\":0}"
                         : "{\"err_msg\":\"refused\",\"error\":1}");
        } else {
            return;
        }
    }
}

}  // namespace tlx_test
