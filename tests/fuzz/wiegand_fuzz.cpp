// libFuzzer harness for the Wiegand box answers and frames: the input's
// bytes as a box's answer with any read result (short, error, longer than
// the answer), then a MAC text, a code and a picture built into both
// request frames, whose layout (prefix, command, length field, CRC, end
// byte) is checked. Built and run like api_fuzz.cpp.
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <string>

#include "devices/wiegand/wiegand.h"

namespace {

volatile uint32_t g_sink = 0;

void check_frame(const std::string& f, uint8_t command) {
    if (f.size() < 11) abort();
    tlx::WiegandResponse head =
        tlx::parse_wiegand_response(f.data(), static_cast<ssize_t>(f.size()));
    if (head.status != tlx::WiegandAnswer::complete || head.result != command) abort();
    size_t len = (static_cast<uint8_t>(f[6]) << 8) | static_cast<uint8_t>(f[7]);
    if (f.size() != len + 11) abort();
    uint16_t crc = tlx::crc16_modbus(f.data() + 1, 7 + len);
    if (static_cast<uint8_t>(f[8 + len]) != (crc >> 8) ||
        static_cast<uint8_t>(f[9 + len]) != (crc & 0xFF) || static_cast<uint8_t>(f.back()) != 0xF2)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    // The answer: up to 32 bytes as the box sent them, and what the read
    // returned, which may be less, an error, or (never) more than the buffer.
    std::string answer = in.ConsumeBytesAsString(in.ConsumeIntegralInRange<size_t>(0, 32));
    std::string buf = answer;
    buf.resize(tlx::kWiegandAnswerSize, '\0');
    ssize_t n = in.ConsumeBool() ? static_cast<ssize_t>(std::min(answer.size(), buf.size()))
                                 : in.ConsumeIntegralInRange<ssize_t>(-1, 11);
    tlx::WiegandResponse r = tlx::parse_wiegand_response(buf.data(), n);
    if (r.status == tlx::WiegandAnswer::complete) {
        if (n < 11) abort();
        g_sink += r.result;
    } else if (r.result != 0) {
        abort();
    }

    std::string mac_text = in.ConsumeRandomLengthString(24);
    tlx::WiegandMac mac = tlx::wiegand_mac_bytes(mac_text);
    g_sink += static_cast<uint32_t>(tlx::wiegand_mac_text(mac_text).size());
    std::string code = in.ConsumeRandomLengthString(64);
    // Pictures around the length field's limit as well as small ones.
    std::string picture;
    if (in.ConsumeBool()) {
        picture.assign(tlx::kWiegandMaxPicture - 2 + in.ConsumeIntegralInRange<size_t>(0, 4), 'j');
    } else {
        picture = in.ConsumeRemainingBytesAsString();
    }
    check_frame(tlx::wiegand_check_frame(mac), tlx::kWiegandCmdCheck);
    std::string f = tlx::wiegand_send_frame(mac, code, picture);
    check_frame(f, tlx::kWiegandCmdSend);
    size_t sent = picture.size() <= tlx::kWiegandMaxPicture ? picture.size() : 0;
    if (f.size() != sent + 28) abort();
    if (f.compare(8, 5, reinterpret_cast<const char*>(mac.data()), 5) != 0) abort();
    if (f.compare(25, sent, picture, 0, sent) != 0) abort();
    return 0;
}
