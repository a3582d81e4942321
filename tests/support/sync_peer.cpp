// The test peer of the master: frames written and read from their byte layout.
#include "support/sync_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include "support/fake_master.h"

namespace tlx_test {

namespace {

// Plays the client side of a framed TCP protocol over one blocking socket. A received frame is an
// opcode byte, a little-endian 32-bit length and the payload. exchange carries JSON text under
// opcode 1 and binary carries packed messages under opcode 2; both send a request and take the
// next frame as its reply, so requests must not overlap on one peer. The bin_ functions only build
// messages, which the caller passes to binary after connecting. Timeouts become deadlines on the
// monotonic clock, so changes of the wall clock do not disturb them.
int64_t now_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads exactly n bytes before the deadline.
bool read_exact(int fd, char* out, size_t n, int64_t deadline) {
    size_t done = 0;
    while (done < n) {
        // The time left is worked out anew for each read, so a peer that trickles bytes cannot
        // stretch the total: with 5000 ms allowed and a first byte after 3000, 2000 remain.
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) return false;
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        ssize_t r = recv(fd, out + done, n - done, 0);
        // 0 means the peer closed; a frame cut short counts as a failure.
        if (r <= 0) return false;
        done += static_cast<size_t>(r);
    }
    return true;
}

std::string compact(const Json::Value& v) {
    Json::StreamWriterBuilder b;
    b["indentation"] = "";
    return Json::writeString(b, v);
}

// Stores the lowest byte first: 0x102 becomes 02 01 00 00. The string must already hold at + 4
// bytes, since nothing is appended.
void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

SyncPeer::SyncPeer(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        close(fd_);
        // connected() and the destructor both go by -1, so a failed connect leaves nothing to
        // close later.
        fd_ = -1;
        return;
    }
    int one = 1;
    // Turns off Nagle's algorithm, so small writes leave at once instead of waiting for earlier
    // data to be acknowledged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

SyncPeer::~SyncPeer() {
    if (fd_ >= 0) close(fd_);
}

bool SyncPeer::send_raw(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL makes a closed peer
        // an error return; SIGPIPE would end the test process.
        ssize_t n = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool SyncPeer::send_frame(uint8_t opcode, const std::string& payload) {
    return send_raw(raw_frame(opcode, payload));
}

bool SyncPeer::recv_frame(uint8_t& opcode, std::string& payload, int timeout_ms) {
    // One deadline covers header and payload together.
    int64_t deadline = now_ms() + timeout_ms;
    char h[5];
    if (!read_exact(fd_, h, 5, deadline)) return false;
    opcode = static_cast<uint8_t>(h[0]);
    // Header bytes 01 05 00 00 00 give opcode 1 and a payload of 5 bytes.
    uint32_t len = le32(std::string(h + 1, 4), 0);
    payload.assign(len, '\0');
    return len == 0 || read_exact(fd_, &payload[0], len, deadline);
}

bool SyncPeer::closed_within(int timeout_ms) {
    int64_t deadline = now_ms() + timeout_ms;
    char buf[4096];
    for (;;) {
        int left = static_cast<int>(deadline - now_ms());
        if (left <= 0) return false;
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, left) <= 0) return false;
        ssize_t r = recv(fd_, buf, sizeof buf, 0);
        // A reset counts as closed, just like an orderly end of stream.
        if (r <= 0) return true;
    }
}

bool SyncPeer::exchange(const std::string& request, Json::Value& reply, int timeout_ms) {
    if (!send_frame(1, request)) return false;
    uint8_t op = 0;
    std::string payload;
    if (!recv_frame(op, payload, timeout_ms) || op != 1) return false;
    // Without a NUL, find gives npos and substr keeps the whole payload.
    std::string text = payload.substr(0, payload.find('\0'));
    Json::CharReaderBuilder b;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    std::string err;
    return r->parse(text.data(), text.data() + text.size(), &reply, &err);
}

bool SyncPeer::login(const std::string& user, const std::string& password) {
    Json::Value req;
    req["cmd"] = "login";
    req["param"]["user"] = user;
    req["param"]["password"] = password;
    req["param"]["token"] = "";
    req["param"]["timestamp"] = 1700000000;
    req["param"]["login_type"] = 0;
    Json::Value reply;
    return exchange(compact(req), reply) && reply["error"].asInt() == 0;
}

int SyncPeer::insert(const Json::Value& records) {
    Json::Value req;
    req["cmd"] = "insert_record";
    req["param"]["records"] = records;
    Json::Value reply;
    // -1 stands for no usable reply, including one whose error is not an integer, so it cannot
    // pass for the success value 0.
    if (!exchange(compact(req), reply, 10000) || !reply["error"].isInt()) return -1;
    return reply["error"].asInt();
}

std::string SyncPeer::binary(const std::string& message, int timeout_ms) {
    if (!send_frame(2, message)) return "";
    uint8_t op = 0;
    std::string payload;
    if (!recv_frame(op, payload, timeout_ms) || op != 2) return "";
    return payload;
}

// total counts the whole message, these 16 bytes included. The last four bytes stay zero.
std::string bin_header(uint32_t total, uint32_t command) {
    std::string h(16, '\0');
    put32(h, 0, 0x51502413);
    put32(h, 4, total);
    put32(h, 8, command);
    return h;
}

// The size is 16 for the header, 64 each for user and password and 4 for the client type: fields
// start at 16, 80 and 144 and end at 148. Copying at most 63 bytes leaves a NUL after each name.
std::string bin_login(const std::string& user, const std::string& password, int32_t client_type) {
    std::string m = bin_header(148, 0x100);
    m.resize(148, '\0');
    memcpy(&m[16], user.data(), std::min<size_t>(user.size(), 63));
    memcpy(&m[80], password.data(), std::min<size_t>(password.size(), 63));
    put32(m, 144, static_cast<uint32_t>(client_type));
    return m;
}

// The fixed part takes 28 bytes, with the feature length at 24 and the features right behind it;
// 4096 bytes of features make a total of 4124.
std::string bin_compare(const std::string& features, uint8_t threshold) {
    std::string m = bin_header(static_cast<uint32_t>(28 + features.size()), 0x101);
    m.resize(28, '\0');
    m[16] = static_cast<char>(threshold);
    m[17] = 10;
    m[18] = 3;
    m[19] = 1;
    m[20] = 0;
    m[21] = 7;
    put32(m, 24, static_cast<uint32_t>(features.size()));
    return m + features;
}

std::string bin_get_groups() {
    return bin_header(16, 0x102);
}

uint32_t le32(const std::string& b, size_t at) {
    // Read as unsigned, since a plain char above 0x7f could be sign-extended and spoil the higher
    // bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace tlx_test
