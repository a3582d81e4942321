// The Wiegand box frames byte for byte: MAC encodings, CRC-16/MODBUS, the
// check frame, the send frame with and without code and picture, the limit
// of the length field, and how each kind of answer is read.
#include <gtest/gtest.h>

#include <string>

#include "devices/wiegand/wiegand.h"

namespace {

// Takes ints so that values above 0x7F can be listed without a cast each, and keeps zero bytes, at
// which a string built from a plain C literal would end.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// Both sides of a frame comparison go through this, so a failure prints readable byte pairs
// instead of raw binary.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    // The unsigned type matters: where char is signed, 0xF0 would shift to a negative index into
    // digits.
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// 0x4B37 is the published check value for this CRC. Empty input yields the untouched start value,
// 0xFFFF.
TEST(WiegandFrames, Crc16ModbusCheckValue) {
    EXPECT_EQ(tlx::crc16_modbus("123456789", 9), 0x4B37);
    EXPECT_EQ(tlx::crc16_modbus("", 0), 0xFFFF);
}

// The text is read as a decimal number from its leading digits and sent high byte first:
// 4294967296 is 2^32, hence 01 00 00 00 00. The logged form is that number padded to at least
// twelve digits, not cut to the five bytes, so 2^40 logs in full although its bytes are all zero.
TEST(WiegandFrames, MacTextToFiveBytes) {
    struct Case {
        const char* text;
        std::string mac;
        const char* logged;
    } cases[] = {
        {"1", bytes({0, 0, 0, 0, 1}), "000000000001"},
        {"255", bytes({0, 0, 0, 0, 0xFF}), "000000000255"},
        {"4294967296", bytes({1, 0, 0, 0, 0}), "004294967296"},
        {"999999999999", bytes({0xE8, 0xD4, 0xA5, 0x0F, 0xFF}), "999999999999"},
        {"000000000042", bytes({0, 0, 0, 0, 42}), "000000000042"},
        // Only the five low-order bytes travel.
        {"1099511627776", bytes({0, 0, 0, 0, 0}), "1099511627776"},
        {"12abc", bytes({0, 0, 0, 0, 12}), "000000000012"},
        {"", bytes({0, 0, 0, 0, 0}), "000000000000"},
        {"abc", bytes({0, 0, 0, 0, 0}), "000000000000"},
        {" 12", bytes({0, 0, 0, 0, 0}), "000000000000"},
        {"-5", bytes({0, 0, 0, 0, 0}), "000000000000"},
        // Too many digits saturate instead of overflowing.
        {"99999999999999999999999", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0xFF}), "9223372036854775807"},
    };
    for (const auto& c : cases) {
        tlx::WiegandMac mac = tlx::wiegand_mac_bytes(c.text);
        EXPECT_EQ(hex(std::string(mac.begin(), mac.end())), hex(c.mac)) << c.text;
        EXPECT_EQ(tlx::wiegand_mac_text(c.text), c.logged) << c.text;
    }
}

TEST(WiegandFrames, CheckFrameOfMacOne) {
    std::string f = tlx::wiegand_check_frame(tlx::wiegand_mac_bytes("1"));
    std::string head = bytes({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x04, 0x00, 0x05, 0, 0, 0, 0, 1});
    // The CRC skips the start byte and covers the other twelve of head. It is sent high byte
    // first, 60 then D8, the reverse of Modbus RTU.
    uint16_t crc = tlx::crc16_modbus(head.data() + 1, head.size() - 1);
    EXPECT_EQ(crc, 0x60D8);
    EXPECT_EQ(hex(f), hex(head + bytes({0x60, 0xD8, 0xF2})));
    EXPECT_EQ(f.size(), tlx::kWiegandCheckFrameSize);
}

// The length 0x11 is 17: five MAC bytes, three zeros, one format byte and eight data bytes. An
// empty code gets format 1A and data ending in 01, unlike a code that is merely too short, which
// gives zeros.
TEST(WiegandFrames, SendFrameWithoutCodeOrPicture) {
    std::string f = tlx::wiegand_send_frame(tlx::wiegand_mac_bytes("1"), "", "");
    EXPECT_EQ(hex(f), hex(bytes({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x23, 0x00, 0x11, 0, 0,
                                 0,    0,    1,    0,    0,    0,    0x1A, 0,    0, 0,
                                 0,    0,    0,    0,    1,    0xE4, 0xD8, 0xF2})));
    EXPECT_EQ(f.size(), 28u);
}

TEST(WiegandFrames, SendFrameCarriesCodeBytesAndPicture) {
    // A 16-byte code: byte 7 is the format, bytes 8..15 the data.
    std::string code = bytes({0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0x22, 0xB0, 0xB1, 0xB2,
                              0xB3, 0xB4, 0xB5, 0xB6, 0xB7, 0xC0});
    struct Case {
        const char* name;
        std::string code;
        std::string format_and_data;
    } cases[] = {
        {"full code", code.substr(0, 16),
         bytes({0x22, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7})},
        {"longer code", code, bytes({0x22, 0xB0, 0xB1, 0xB2, 0xB3, 0xB4, 0xB5, 0xB6, 0xB7})},
        {"nine bytes", code.substr(0, 9), bytes({0x22, 0xB0, 0, 0, 0, 0, 0, 0, 0})},
        {"four bytes", code.substr(0, 4), bytes({0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    // The closing zero byte would be lost if the picture were handled as a C string.
    const std::string picture = bytes({0xFF, 0xD8, 0xFF, 0xE0, 0x00});
    for (const auto& c : cases) {
        // 4294967297 is 2^32 + 1, so the first and last MAC bytes are both 1 and a dropped high
        // byte would show.
        std::string f =
            tlx::wiegand_send_frame(tlx::wiegand_mac_bytes("4294967297"), c.code, picture);
        // Stops here on a wrong size, since the offsets below count on it.
        ASSERT_EQ(f.size(), picture.size() + 28) << c.name;
        EXPECT_EQ(
            hex(f.substr(0, 16)),
            hex(bytes({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x23, 0x00, 17 + 5, 1, 0, 0, 0, 1, 0, 0, 0})))
            << c.name;
        EXPECT_EQ(hex(f.substr(16, 9)), hex(c.format_and_data)) << c.name;
        EXPECT_EQ(f.substr(25, picture.size()), picture) << c.name;
        // Four bytes stay out: the start byte, the two CRC bytes and the trailer. In this 33-byte
        // frame the CRC covers offsets 1 to 29 and sits at 30 and 31.
        uint16_t crc = tlx::crc16_modbus(f.data() + 1, f.size() - 4);
        EXPECT_EQ(static_cast<uint8_t>(f[f.size() - 3]), crc >> 8) << c.name;
        EXPECT_EQ(static_cast<uint8_t>(f[f.size() - 2]), crc & 0xFF) << c.name;
        EXPECT_EQ(static_cast<uint8_t>(f.back()), 0xF2) << c.name;
    }
}

// The two-byte length counts the 17 fixed bytes too, so FF FF leaves 65535 - 17 = 65518 for the
// picture. One more would wrap the field to 00 00.
TEST(WiegandFrames, LengthFieldLimitsThePicture) {
    tlx::WiegandMac mac = tlx::wiegand_mac_bytes("7");
    std::string largest(tlx::kWiegandMaxPicture, 'p');
    std::string f = tlx::wiegand_send_frame(mac, "", largest);
    ASSERT_EQ(f.size(), largest.size() + 28);
    EXPECT_EQ(static_cast<uint8_t>(f[6]), 0xFF);
    EXPECT_EQ(static_cast<uint8_t>(f[7]), 0xFF);
    // One byte more cannot be described: the frame goes without the picture.
    std::string g = tlx::wiegand_send_frame(mac, "", largest + "p");
    EXPECT_EQ(g, tlx::wiegand_send_frame(mac, "", ""));
}

// The count is judged before the prefix: zero bytes read is too_short even though the zeroed
// buffer has a wrong prefix. Byte 5 is then passed on unjudged, so 0x77 is still complete, and
// result stays 0 for the other statuses.
TEST(WiegandFrames, AnswersAreReadByPrefixAndResultOnly) {
    const std::string ack = bytes({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x04, 0, 0, 0, 0, 0xF2});
    using A = tlx::WiegandAnswer;
    struct Case {
        const char* name;
        std::string data;
        ssize_t n;  // what the read returned
        A status;
        int result;
    } cases[] = {
        {"acknowledged", ack, 11, A::complete, 0x04},
        {"refused", bytes({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x05, 1, 2, 3, 4, 5}), 11, A::complete,
         0x05},
        {"other result", bytes({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x77, 0, 0, 0, 0, 0}), 11,
         A::complete, 0x77},
        // The CRC and the trailer are not part of what is read.
        {"wrong crc and trailer", bytes({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x04, 9, 9, 9, 9, 9}), 11,
         A::complete, 0x04},
        {"short by one", ack.substr(0, 10), 10, A::too_short, 0},
        {"prefix only", ack.substr(0, 5), 5, A::too_short, 0},
        {"nothing", "", 0, A::too_short, 0},
        {"read error or time-out", ack, -1, A::too_short, 0},
        {"wrong start byte", bytes({0xF1, 0x55, 0x55, 0xAA, 0xAA, 0x04, 0, 0, 0, 0, 0xF2}), 11,
         A::wrong_prefix, 0},
        {"wrong prefix byte", bytes({0xF0, 0x55, 0x55, 0xAA, 0xAB, 0x04, 0, 0, 0, 0, 0xF2}), 11,
         A::wrong_prefix, 0},
        {"junk", "HTTP/1.1 40", 11, A::wrong_prefix, 0},
        {"zeros", std::string(11, '\0'), 11, A::wrong_prefix, 0},
    };
    for (const auto& c : cases) {
        std::string buf = c.data;
        // The buffer is always eleven bytes long, so only n tells the parser how much of it
        // counts.
        buf.resize(11, '\0');
        tlx::WiegandResponse r = tlx::parse_wiegand_response(buf.data(), c.n);
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.result, c.result) << c.name;
    }
    // A null buffer is rejected even when the count claims a full answer.
    EXPECT_EQ(tlx::parse_wiegand_response(nullptr, 11).status, A::too_short);
}

}  // namespace
