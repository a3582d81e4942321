// The frame transport between slaves or signage clients and a master: one
// opcode byte, a four-byte little-endian payload length, the payload. Text
// frames carry the JSON commands and replies, binary frames the fixed-layout
// messages, ping and pong frames keep a link alive. Both ends of the framing
// live here: the client's connect, send and receive, and the master's
// wait_cmd. Every length from a peer is capped before anything is allocated,
// every send is bounded in time, and a receive blocked in another thread ends
// as soon as the socket is shut down (shutdown_socket).
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

#include "sync/sync.h"

namespace tlx {

enum FrameOpcode : uint8_t {
    kFrameText = 1,
    kFrameBinary = 2,
    kFramePing = 9,
    kFramePong = 10,
};

constexpr size_t kFrameHeaderSize = 5;
// Payloads of this many bytes or more are refused on every side.
constexpr uint64_t kFrameMaxPayload = kSyncFrameLimit;
// Once a header has arrived, the rest of its frame must follow within this.
constexpr int kFrameRestMs = 10000;

struct Frame {
    uint8_t opcode = 0;
    std::string payload;
    // A text frame's text: the payload up to its first NUL.
    std::string text() const;
};

// Client side set-up: resolves host, connects with TCP_NODELAY within
// timeout_ms (non-blocking only during the connect). The socket, or -1 with
// the failure logged.
int frame_connect(const std::string& host, int port, int timeout_ms);

// One frame; 0, or -1 when header or payload cannot be sent whole in time.
int frame_send(int fd, uint8_t opcode, const void* payload, size_t len);
// Client side text: the bytes without terminator; an empty text goes as a ping.
int frame_send_text(int fd, const std::string& text);
// Master side text: the bytes followed by one NUL.
int frame_send_master_text(int fd, const std::string& text);

// Client side receive within timeout_ms: 1 with the frame for opcodes 1, 2,
// 9 and 10; 0 when nothing arrived in time; -1 on error, short read, an
// oversized length or another opcode (logged).
int frame_recv(int fd, int timeout_ms, Frame& out);

// Master side: waits up to timeout_ms for one frame and handles it. Text
// replaces out, binary appends to out, ping is answered with a pong, pong
// does nothing. Returns the opcode handled, 0 on time-out, -1 on error, an
// invalid or unknown opcode or an oversized length (logged; the caller then
// ends the connection).
int wait_cmd(int fd, int timeout_ms, std::string& out);
// The same with the caller's bounds: payloads of max_payload bytes or more
// are refused (a connection that has not logged in gets a small one), and
// the whole frame must have arrived within rest_ms of its first byte.
int wait_cmd(int fd, int timeout_ms, std::string& out, uint64_t max_payload, int rest_ms);

// The bytes that frames being received by wait_cmd may hold at once, over
// all connections (0: no bound). A frame's buffer grows as its bytes arrive,
// so a peer that announces a large length has memory only for what it has
// sent; a frame longer than 64 KiB first takes its length from the bound,
// waits for room within its frame's time and otherwise ends its connection
// (logged).
void set_frame_budget(uint64_t bytes);
uint64_t frame_bytes_in_flight();

// ---- JSON commands and replies ---------------------------------------------
// The texts are written by sync_json_text and read by sync_json_parse.
std::string login_command(const std::string& user, const std::string& password, int64_t now);
std::string get_time_command();
// {"error":e,"err_msg":msg}, with utc_timestamp when given (>= 0).
std::string reply_text(int error, const std::string& msg, int64_t utc_timestamp = -1);

// A master's reply as the client reads it: true when it is a JSON object
// whose "error" is an integer, with that integer in error.
bool parse_reply(const std::string& text, Json::Value& root, int& error);

// The master's clock from a get_time reply: true when the reply is a success;
// utc_seconds is its "utc_timestamp", or 0 when that is missing or not an
// integer.
bool parse_time_reply(const std::string& text, int64_t& utc_seconds);

// Client request/reply exchange: sends request, waits up to timeout_ms for
// one text frame and parses it. True with error and reply when a reply
// arrived; false on any failure (the connection is then unusable, since a
// late reply could be taken for the answer to the next request).
bool frame_exchange(int fd, const std::string& request, int timeout_ms, int& error,
                    std::string& reply);

// Keep-alive: a ping, then up to timeout_ms for any frame.
bool frame_keepalive(int fd, int timeout_ms);

}  // namespace tlx
