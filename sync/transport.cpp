// Frame transport: connect, framed sends and receives for both ends, and the
// JSON command texts. Socket work goes through the one socket helper.
#include "sync/transport.h"

#include <errno.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "core/util/util.h"

namespace tlx {

namespace {

enum class ReadResult { frame, timeout, error, bad_opcode, too_long, no_room };

// A payload is read in pieces of this size, its buffer growing with them.
constexpr size_t kFramePiece = 64 * 1024;

// The bytes held by frames being received (the master's side).
struct FrameBudget {
    std::mutex mu;
    std::condition_variable freed;
    uint64_t limit = 0;
    uint64_t held = 0;
};

FrameBudget& frame_budget() {
    static auto* b = new FrameBudget;
    return *b;
}

// Room taken by one frame, given back when the frame has been read. A frame
// takes its whole length before its payload is read, so frames never hold
// part of the room each while waiting for the rest of it; one larger than
// the bound goes alone.
class BudgetHold {
  public:
    explicit BudgetHold(bool use) : use_(use) {}
    ~BudgetHold() {
        if (!use_ || held_ == 0) return;
        FrameBudget& b = frame_budget();
        {
            std::lock_guard<std::mutex> lock(b.mu);
            b.held -= held_;
        }
        b.freed.notify_all();
    }
    // False when no room came before deadline_ms (tick_ms).
    bool take(uint64_t n, int64_t deadline_ms) {
        if (!use_) return true;
        FrameBudget& b = frame_budget();
        std::unique_lock<std::mutex> lock(b.mu);
        for (;;) {
            if (b.limit == 0 || b.held + n <= b.limit || b.held == 0) break;
            int64_t left = deadline_ms - tick_ms();
            if (left <= 0) return false;
            b.freed.wait_for(lock, std::chrono::milliseconds(std::min<int64_t>(left, 100)));
        }
        b.held += n;
        held_ += n;
        return true;
    }

  private:
    bool use_;
    uint64_t held_ = 0;
};

// Reads one frame: waits up to timeout_ms for its first byte, then gives the
// rest rest_ms. The announced length is checked in 64 bits against
// max_payload before anything is read of the payload, whose buffer then
// grows piece by piece as the bytes arrive. When budgeted, a frame longer
// than one piece first takes its length from the frame budget. len_out
// receives the announced length.
ReadResult read_frame(int fd, int timeout_ms, Frame& out, uint64_t& len_out,
                      uint64_t max_payload = kFrameMaxPayload, int rest_ms = kFrameRestMs,
                      bool budgeted = false) {
    len_out = 0;
    int w = wait_socket(fd, false, timeout_ms);
    if (w == 0) return ReadResult::timeout;
    if (w < 0) return ReadResult::error;
    unsigned char h[kFrameHeaderSize];
    int64_t rest_deadline = tick_ms() + rest_ms;
    if (recv_exact(fd, h, sizeof h, rest_ms) != static_cast<ssize_t>(sizeof h)) {
        return ReadResult::error;
    }
    out.opcode = h[0];
    uint64_t len = static_cast<uint64_t>(h[1]) | static_cast<uint64_t>(h[2]) << 8 |
                   static_cast<uint64_t>(h[3]) << 16 | static_cast<uint64_t>(h[4]) << 24;
    len_out = len;
    if (out.opcode == 0 || out.opcode > kFramePong) return ReadResult::bad_opcode;
    if (len >= kFrameMaxPayload || len >= max_payload) return ReadResult::too_long;
    out.payload.clear();
    BudgetHold hold(budgeted && len > kFramePiece);
    if (!hold.take(len, rest_deadline)) return ReadResult::no_room;
    size_t got = 0;
    while (got < len) {
        // Header and payload share the one bound.
        size_t piece = std::min(static_cast<size_t>(len) - got, kFramePiece);
        out.payload.resize(got + piece);
        int64_t left = rest_deadline - tick_ms();
        if (left <= 0 || recv_exact(fd, &out.payload[got], piece, static_cast<int>(left)) !=
                             static_cast<ssize_t>(piece)) {
            return ReadResult::error;
        }
        got += piece;
    }
    return ReadResult::frame;
}

// Closes the gap that read_frame's range check leaves between the binary and the ping opcode.
bool known_opcode(uint8_t op) {
    return op == kFrameText || op == kFrameBinary || op == kFramePing || op == kFramePong;
}

}  // namespace

// Cuts off the terminator that frame_send_master_text adds; a text sent without one comes back
// unchanged.
std::string Frame::text() const {
    size_t nul = payload.find('\0');
    return nul == std::string::npos ? payload : payload.substr(0, nul);
}

int frame_connect(const std::string& host, int port, int timeout_ms) {
    ConnectFailure why;
    int fd = tcp_connect(host, port, timeout_ms, &why);
    if (fd >= 0) return fd;
    // Resolve and create failures have a log line of their own and return at once; other stages
    // log their detail first and then the host and port below.
    switch (why.stage) {
        case ConnectFailure::resolve:
            log("libsignage_client_connect: resolve domain(%s) fail", host.c_str());
            return -1;
        case ConnectFailure::create:
            log("libsignage_client_connect: create socket fail. errno(%d)", why.error);
            return -1;
        default:
            log_connect_failure(why);
            break;
    }
    log("libsignage_client_connect: can't connect to %s:%d", host.c_str(), port);
    return -1;
}

int frame_send(int fd, uint8_t opcode, const void* payload, size_t len) {
    if (fd < 0 || static_cast<uint64_t>(len) >= kFrameMaxPayload) return -1;
    // Each cast keeps the low eight bits, lowest byte first: a length of 300 goes out as 2C 01 00
    // 00.
    unsigned char h[kFrameHeaderSize] = {
        opcode, static_cast<unsigned char>(len), static_cast<unsigned char>(len >> 8),
        static_cast<unsigned char>(len >> 16), static_cast<unsigned char>(len >> 24)};
    // One buffer, one send: header and payload leave in the same segment.
    std::string buf(reinterpret_cast<const char*>(h), sizeof h);
    // Pings and pongs pass a null payload with length 0, which must not reach append.
    if (len > 0) buf.append(static_cast<const char*>(payload), len);
    return send_all(fd, buf.data(), buf.size()) == static_cast<ssize_t>(buf.size()) ? 0 : -1;
}

int frame_send_text(int fd, const std::string& text) {
    if (text.empty()) return frame_send(fd, kFramePing, nullptr, 0);
    return frame_send(fd, kFrameText, text.data(), text.size());
}

int frame_send_master_text(int fd, const std::string& text) {
    // The extra byte is the NUL that c_str() guarantees, so "ok" is sent with a length of 3.
    return frame_send(fd, kFrameText, text.c_str(), text.size() + 1);
}

int frame_recv(int fd, int timeout_ms, Frame& out) {
    uint64_t len = 0;
    switch (read_frame(fd, timeout_ms, out, len)) {
        case ReadResult::frame:
            break;
        case ReadResult::timeout:
            return 0;
        case ReadResult::too_long:
            log("frame_recv: Invalid payload_len(%llu)", static_cast<unsigned long long>(len));
            return -1;
        case ReadResult::bad_opcode:
            log("frame_recv: Unknown opcode(%d)", out.opcode);
            return -1;
        default:
            return -1;
    }
    if (!known_opcode(out.opcode)) {
        log("frame_recv: Unknown opcode(%d)", out.opcode);
        return -1;
    }
    return 1;
}

int wait_cmd(int fd, int timeout_ms, std::string& out) {
    return wait_cmd(fd, timeout_ms, out, kFrameMaxPayload, kFrameRestMs);
}

void set_frame_budget(uint64_t bytes) {
    FrameBudget& b = frame_budget();
    {
        std::lock_guard<std::mutex> lock(b.mu);
        b.limit = bytes;
    }
    b.freed.notify_all();
}

uint64_t frame_bytes_in_flight() {
    FrameBudget& b = frame_budget();
    std::lock_guard<std::mutex> lock(b.mu);
    return b.held;
}

int wait_cmd(int fd, int timeout_ms, std::string& out, uint64_t max_payload, int rest_ms) {
    Frame f;
    uint64_t len = 0;
    switch (read_frame(fd, timeout_ms, f, len, max_payload, rest_ms, true)) {
        case ReadResult::frame:
            break;
        case ReadResult::timeout:
            return 0;
        case ReadResult::bad_opcode:
            log("wait_cmd: Invalid OPCode(%d)", f.opcode);
            return -1;
        case ReadResult::too_long:
            log("wait_cmd: Invalid payload_len(%llu)", static_cast<unsigned long long>(len));
            return -1;
        case ReadResult::no_room:
            log("wait_cmd: frames in flight hold the bound, frame of %llu bytes not taken",
                static_cast<unsigned long long>(len));
            return -1;
        default:
            return -1;
    }
    switch (f.opcode) {
        case kFrameText: {
            size_t nul = f.payload.find('\0');
            if (nul != std::string::npos) f.payload.resize(nul);
            out.swap(f.payload);
            break;
        }
        case kFrameBinary:
            out += f.payload;
            break;
        case kFramePing:
            if (frame_send(fd, kFramePong, nullptr, 0) != 0) return -1;
            break;
        case kFramePong:
            break;
        default:
            log("wait_cmd: Unknown opcode(%d)", f.opcode);
            return -1;
    }
    return f.opcode;
}

std::string login_command(const std::string& user, const std::string& password, int64_t now) {
    Json::Value v;
    v["cmd"] = "login";
    Json::Value& p = v["param"];
    p["user"] = user;
    p["password"] = password;
    p["token"] = "";
    p["timestamp"] = static_cast<Json::Int64>(now);
    p["login_type"] = 0;
    return sync_json_text(v);
}

std::string get_time_command() {
    Json::Value v;
    v["cmd"] = "get_time";
    return sync_json_text(v);
}

std::string reply_text(int error, const std::string& msg, int64_t utc_timestamp) {
    Json::Value v;
    v["error"] = error;
    v["err_msg"] = msg;
    // A negative time means none was given, and the member is then left out rather than sent as
    // -1.
    if (utc_timestamp >= 0) v["utc_timestamp"] = static_cast<Json::Int64>(utc_timestamp);
    return sync_json_text(v);
}

bool parse_reply(const std::string& text, Json::Value& root, int& error) {
    if (!sync_json_parse(text, &root) || !root.isObject()) return false;
    // The object check above must come first, since access by name needs an object. A missing
    // "error" reads as null, which is not an integer and makes the parse fail.
    const Json::Value& e = root["error"];
    if (!e.isInt()) return false;
    error = e.asInt();
    return true;
}

bool parse_time_reply(const std::string& text, int64_t& utc_seconds) {
    Json::Value root;
    int error = -1;
    if (!parse_reply(text, root, error) || error != 0) return false;
    // A reply without an integer time reads as time 0: an old time, which
    // the client takes as success and leaves its clock alone.
    const Json::Value& ts = root["utc_timestamp"];
    utc_seconds = ts.isInt64() ? ts.asInt64() : 0;
    return true;
}

bool frame_exchange(int fd, const std::string& request, int timeout_ms, int& error,
                    std::string& reply) {
    if (frame_send_text(fd, request) != 0) return false;
    Frame f;
    // A time-out (0) counts as failure just like an error (-1). A pong arriving instead of the
    // reply gets this far but fails in parse_reply, its text being empty.
    if (frame_recv(fd, timeout_ms, f) != 1) return false;
    reply = f.text();
    Json::Value root;
    return parse_reply(reply, root, error);
}

bool frame_keepalive(int fd, int timeout_ms) {
    if (frame_send(fd, kFramePing, nullptr, 0) != 0) return false;
    Frame f;
    return frame_recv(fd, timeout_ms, f) == 1;
}

}  // namespace tlx
