// The Wiegand box frames: F0, the 55 55 AA AA prefix, the command, a
// big-endian payload length, the payload, CRC-16/MODBUS of everything after
// the F0 up to the CRC (high byte first) and F2; and the 11-byte answer.
#include <cstring>
#include <limits>

#include "devices/wiegand/wiegand.h"

namespace tlx {

namespace {

// Turns a box's MAC text into request bytes and sorts the bytes that come back. Both the five MAC
// bytes and the printed form derive from one parsed number, so they agree up to 40 bits. The check
// and send builders only assemble a payload, which one helper wraps and checksums. Nothing is kept
// between calls.
constexpr uint8_t kPrefix[5] = {0xF0, 0x55, 0x55, 0xAA, 0xAA};

std::string frame(uint8_t command, const std::string& payload) {
    std::string f(reinterpret_cast<const char*>(kPrefix), sizeof kPrefix);
    f.push_back(static_cast<char>(command));
    // Only 16 bits of the size are kept, so callers must stay within 65535; 300 gives 01 2C.
    f.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
    f += payload;
    // Must run before the CRC and F2 are appended; the +1 skips F0.
    uint16_t crc = crc16_modbus(f.data() + 1, f.size() - 1);
    f.push_back(static_cast<char>(crc >> 8));
    f.push_back(static_cast<char>(crc & 0xFF));
    f.push_back(static_cast<char>(0xF2));
    return f;
}

}  // namespace

uint16_t crc16_modbus(const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint16_t crc = 0xFFFF;
    for (size_t i = 0; i < len; ++i) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001)
                            : static_cast<uint16_t>(crc >> 1);
        }
    }
    return crc;
}

int64_t wiegand_mac_value(const std::string& text) {
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') break;
        int d = c - '0';
        // Tests before multiplying, so the signed value cannot overflow; once at the maximum,
        // further digits leave it there.
        v = v > (kMax - d) / 10 ? kMax : v * 10 + d;
    }
    return v;
}

WiegandMac wiegand_mac_bytes(const std::string& text) {
    uint64_t v = static_cast<uint64_t>(wiegand_mac_value(text));
    WiegandMac mac{};
    // Filled from the last byte back: "258" gives 00 00 00 01 02. Bits above the low 40 are
    // dropped.
    for (int i = 4; i >= 0; --i) {
        mac[i] = static_cast<uint8_t>(v & 0xFF);
        v >>= 8;
    }
    return mac;
}

std::string wiegand_mac_text(const std::string& text) {
    char buf[32];
    snprintf(buf, sizeof buf, "%012lld", static_cast<long long>(wiegand_mac_value(text)));
    return buf;
}

std::string wiegand_check_frame(const WiegandMac& mac) {
    return frame(kWiegandCmdCheck, std::string(reinterpret_cast<const char*>(mac.data()), 5));
}

std::string wiegand_send_frame(const WiegandMac& mac, const std::string& code,
                               const std::string& picture) {
    std::string payload(reinterpret_cast<const char*>(mac.data()), 5);
    payload.append(3, '\0');
    if (code.empty()) {
        // These nine bytes match the length of the other branch, keeping the picture at payload
        // offset 17.
        payload.push_back(0x1A);
        payload.append(7, '\0');
        payload.push_back(0x01);
    } else {
        // A 10-character code gives characters 7 to 9, then six zeros.
        for (size_t i = 7; i < 16; ++i) payload.push_back(i < code.size() ? code[i] : '\0');
    }
    if (picture.size() <= kWiegandMaxPicture) payload += picture;
    return frame(kWiegandCmdSend, payload);
}

WiegandResponse parse_wiegand_response(const void* data, ssize_t n) {
    WiegandResponse r;
    // The cast keeps the comparison signed, so a read result of -1 counts as too short.
    if (data == nullptr || n < static_cast<ssize_t>(kWiegandAnswerSize)) return r;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    if (memcmp(p, kPrefix, sizeof kPrefix) != 0) {
        r.status = WiegandAnswer::wrong_prefix;
        return r;
    }
    r.status = WiegandAnswer::complete;
    r.result = p[5];
    return r;
}

}  // namespace tlx
