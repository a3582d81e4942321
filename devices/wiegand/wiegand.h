// Wiegand box client: the request and answer frames of the box protocol
// (TCP port 4005, CRC-16/MODBUS), the exchanges that send a face's code and
// snapshot or check that a box answers, each run as a job on a bounded pool
// of its own, the reachability table behind the system-log events 501 and
// 502, and the box answers fed back into the rules as Wiegand responses.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/util/util.h"
#include "rules/execute.h"

namespace tlx {

// ---- Frames ---------------------------------------------------------------

constexpr uint8_t kWiegandCmdCheck = 0x04;
constexpr uint8_t kWiegandCmdSend = 0x23;
constexpr uint8_t kWiegandAck = 0x04;
constexpr uint8_t kWiegandRefused = 0x05;
constexpr size_t kWiegandCheckFrameSize = 16;
constexpr size_t kWiegandAnswerSize = 11;
// Send payload before the picture: MAC, three zero bytes, format, data.
constexpr size_t kWiegandSendFixed = 17;
// The 16-bit length field covers the fixed part and the picture.
constexpr size_t kWiegandMaxPicture = 65535 - kWiegandSendFixed;

using WiegandMac = std::array<uint8_t, 5>;

// CRC-16/MODBUS: initial 0xFFFF, reflected polynomial 0xA001, no final XOR.
uint16_t crc16_modbus(const void* data, size_t len);

// The box's MAC text read as a decimal 64-bit number (saturating; a text
// that does not start with a digit gives 0), and its five low-order bytes,
// most significant first.
int64_t wiegand_mac_value(const std::string& text);
WiegandMac wiegand_mac_bytes(const std::string& text);
// "%012lld" of the value: the MAC as the exchanges log it.
std::string wiegand_mac_text(const std::string& text);

// The 16-byte check frame.
std::string wiegand_check_frame(const WiegandMac& mac);
// The send frame: format byte 7 and data bytes 8..15 of the code (0 beyond
// a shorter code; 0x1A and 00..01 when the code is empty), then the
// picture. A picture longer than kWiegandMaxPicture cannot be described by
// the length field: the caller leaves it out.
std::string wiegand_send_frame(const WiegandMac& mac, const std::string& code,
                               const std::string& picture);

// A box's answer as read from the socket: n is what the read returned (the
// byte count, or negative on error or time-out). Only the five prefix
// bytes and the result byte are read.
enum class WiegandAnswer { complete, too_short, wrong_prefix };
struct WiegandResponse {
    WiegandAnswer status = WiegandAnswer::too_short;
    uint8_t result = 0;  // byte 5 of a complete answer
};
WiegandResponse parse_wiegand_response(const void* data, ssize_t n);

// ---- Exchanges --------------------------------------------------------------

// Timings of an exchange; tests shorten them.
struct WiegandSettings {
    int port = 4005;
    int connect_attempts = 3;
    int connect_timeout_ms = 5000;
    int retry_wait_ms = 1000;  // after each failed attempt but the last
    int recv_timeout_ms = 2000;
};
WiegandSettings wiegand_settings();
void set_wiegand_settings(const WiegandSettings& settings);

// The exchanges themselves, on the calling thread; each owns its job.
// The check sends the check frame and marks the box reachable on a good
// answer. The send sends the face's code and snapshot and runs the Wiegand
// response test with ack_nack 1 (acknowledged) or 0 (refused). A box that
// cannot be reached writes event 501 once per outage, one that does not
// answer writes 502.
void wiegandbox_check_alive(WiegandJob job);
void wiegandbox_send_msg(WiegandJob job);

// Hands an exchange to the Wiegand pool; false (with a log line) when the
// pool is full or stopped. These are what the rules' Wiegand hooks run.
bool post_wiegandbox_send_msg(WiegandJob job);
bool post_wiegandbox_check_alive(WiegandJob job);
// One check per box of the rule set, enabled or not (the minute hook).
void check_all_wiegand_boxes();

// The pool the exchanges run on, apart from the notification pool. Never
// destroyed; stopped at unload.
constexpr int kWiegandMaxThreads = 8;
constexpr int kWiegandMaxPending = 256;
JobPool& wiegand_pool();
// Refuses new exchanges, ends the retry waits of running ones, drops the
// waiting ones and joins the workers. Idempotent.
void stop_wiegand_jobs();

// The reachability table: 1 reachable, 0 unreachable, -1 not entered yet.
int wiegand_reachability(const std::string& dev_id);
void clear_wiegand_reachability();

}  // namespace tlx
