// The picture cipher and its file format, protected configuration values,
// Base64 and hexadecimal.
#include "core/crypto/crypto.h"

#include <gtest/gtest.h>

#include "core/util/util.h"
#include "support/support.h"

using tlx_test::LogCapture;

namespace {

std::string unhex(const std::string& hex) {
    return tlx::hex_decode(hex);
}

std::string enc(const std::string& plain, const std::string& key = tlx::picture_key()) {
    std::string out;
    tlx::encipher_picture(key, plain, out);
    return out;
}

}  // namespace

TEST(PictureCipher, Fips197KnownAnswer) {
    // The first block of an enciphered 16-byte picture is the plain block
    // under the raw AES-128 cipher.
    std::string key = unhex("000102030405060708090a0b0c0d0e0f");
    std::string out = enc(unhex("00112233445566778899aabbccddeeff"), key);
    ASSERT_EQ(out.size(), 32u);
    EXPECT_EQ(tlx::hex_encode(out.substr(0, 16)), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST(PictureCipher, DefaultKeysAndFixedVector) {
    EXPECT_EQ(tlx::picture_key(), "Kq7vLp2Xw9Rt4Zm8");
    EXPECT_EQ(tlx::config_value_key(), "5820371946058213");
    // openssl enc -aes-128-ecb -nopad -K <hex of the picture key> over "abc"
    // followed by thirteen bytes of 13.
    EXPECT_EQ(tlx::hex_encode(enc("abc")), "f7c5ec745f8f0773a623e2f94c3a1b58");
}

TEST(PictureCipher, KeysComeFromTheEnvironment) {
    setenv("TLX_PICTURE_KEY", "ABCDEFGHIJKLMNOP", 1);
    setenv("TLX_CONFIG_KEY", "short", 1);
    LogCapture logs;
    EXPECT_EQ(tlx::picture_key(), "ABCDEFGHIJKLMNOP");
    // A setting of the wrong length falls back to the built-in key, and the
    // log names the setting but never a key.
    EXPECT_EQ(tlx::config_value_key(), "5820371946058213");
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("short"), std::string::npos) << line;
        EXPECT_EQ(line.find("5820371946058213"), std::string::npos) << line;
    }
    EXPECT_TRUE(logs.contains_prefix("key_setting: TLX_CONFIG_KEY"));
}

TEST(PictureCipher, PaddingAndRoundTrips) {
    // Empty gives one block of sixteen 16s.
    std::string empty = enc("");
    ASSERT_EQ(empty.size(), 16u);
    std::string raw;
    ASSERT_TRUE(tlx::decipher_picture(tlx::picture_key(), empty, raw));
    EXPECT_EQ(raw, "");

    // A whole block gains a whole block of padding.
    std::string block(16, 'x');
    std::string two = enc(block);
    ASSERT_EQ(two.size(), 32u);
    EXPECT_EQ(two.substr(16), enc("").substr(0, 16));  // ECB: padding block = enc of empty

    for (size_t len : {1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
        std::string plain;
        for (size_t i = 0; i < len; ++i) plain += static_cast<char>(i * 7 + 1);
        std::string e = enc(plain);
        EXPECT_EQ(e.size(), (len + 16) / 16 * 16) << len;
        std::string back = "prefix:";
        ASSERT_TRUE(tlx::decipher_picture(tlx::picture_key(), e, back)) << len;
        EXPECT_EQ(back, "prefix:" + plain) << len;  // appended, not replaced
    }
}

TEST(PictureCipher, BadEncipheredInputGivesNothing) {
    std::string key = tlx::picture_key();
    std::string zero_pad(16, '\0');  // deciphers to a block ending in 0
    std::string big_pad(16, '\x20');
    std::string zero_cipher, big_cipher;
    // Build blocks whose plain last byte is 0 and 32 by enciphering 32 bytes
    // and keeping the first block.
    tlx::encipher_picture(key, zero_pad + zero_pad, zero_cipher);
    tlx::encipher_picture(key, big_pad + big_pad, big_cipher);
    struct Case {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"partial block", std::string(15, 'a')},
        {"block and a bit", enc("0123456789") + "x"},
        {"padding 0", zero_cipher.substr(0, 16)},
        {"padding 32", big_cipher.substr(0, 16)},
    };
    for (const auto& c : cases) {
        LogCapture logs;
        std::string out = "keep";
        EXPECT_FALSE(tlx::decipher_picture(key, c.bytes, out)) << c.what;
        EXPECT_EQ(out, "keep") << c.what;
        EXPECT_TRUE(logs.contains_prefix("decipher_picture: ")) << c.what;
    }
}

TEST(PictureCipher, NamingRuleAndReadPicture) {
    EXPECT_FALSE(tlx::is_enciphered_name("snap/a.jpg"));
    EXPECT_TRUE(tlx::is_enciphered_name("snap/a.jpg.enc"));
    EXPECT_TRUE(tlx::is_enciphered_name("snap/a.enc.bak"));

    std::string jpeg = "\xFF\xD8\xFF\xE0 picture bytes \xFF\xD9";
    tlx_test::write_file("snap/a.jpg", jpeg);
    tlx_test::write_file("snap/a.jpg.enc", enc(jpeg));
    tlx_test::write_file("snap/a.enc.bak", enc(jpeg));
    EXPECT_EQ(tlx::read_picture(tlx_test::path("snap/a.jpg")), jpeg);
    EXPECT_EQ(tlx::read_picture(tlx_test::path("snap/a.jpg.enc")), jpeg);
    EXPECT_EQ(tlx::read_picture(tlx_test::path("snap/a.enc.bak")), jpeg);
    EXPECT_EQ(tlx::read_picture(tlx_test::path("snap/missing.jpg")), "");
    // A plain file named as enciphered is not a picture.
    tlx_test::write_file("snap/b.jpg.enc", jpeg);
    EXPECT_EQ(tlx::read_picture(tlx_test::path("snap/b.jpg.enc")), "");
}

TEST(ConfigValue, DeciphersWithTheDefaultKey) {
    // openssl enc -aes-128-ecb -nopad -K <hex of "5820371946058213"> over
    // "admin" and eleven zero bytes.
    EXPECT_EQ(tlx::decipher_config_value("5FDF79F990D53A6F331FFDBB29491549"), "admin");
    EXPECT_EQ(tlx::decipher_config_value("5fdf79f990d53a6f331ffdbb29491549"), "admin");
    EXPECT_EQ(tlx::encipher_config_value("admin"), "5FDF79F990D53A6F331FFDBB29491549");

    for (const std::string plain : {"p", "s3cr\xC3\xA9t!", "exactly-17-bytes!", ""}) {
        std::string hex = tlx::encipher_config_value(plain);
        EXPECT_EQ(hex.size(), (plain.size() + 15) / 16 * 32) << plain;
        EXPECT_EQ(tlx::decipher_config_value(hex), plain) << plain;
    }
}

TEST(ConfigValue, SixteenBytesHaveNoPaddingBlock) {
    // Same openssl command over "0123456789abcdef".
    std::string hex = "6780A13163CBF23C7D3F3C950BABF81B";
    EXPECT_EQ(tlx::encipher_config_value("0123456789abcdef"), hex);
    EXPECT_EQ(tlx::decipher_config_value(hex), "0123456789abcdef");
}

TEST(ConfigValue, PartialBlockAndOddDigitKeptAsDecoded) {
    // Hex of "hi" (no whole block) passes through undeciphered; a trailing
    // single digit is ignored.
    EXPECT_EQ(tlx::decipher_config_value("6869"), "hi");
    EXPECT_EQ(tlx::decipher_config_value("68697"), "hi");
    EXPECT_EQ(tlx::decipher_config_value("5FDF79F990D53A6F331FFDBB29491549"
                                         "21"),
              "admin");
    EXPECT_EQ(tlx::decipher_config_value(""), "");
}

TEST(Base64, Rfc4648Vectors) {
    struct {
        const char* plain;
        const char* text;
    } vectors[] = {{"", ""},
                   {"f", "Zg=="},
                   {"fo", "Zm8="},
                   {"foo", "Zm9v"},
                   {"foob", "Zm9vYg=="},
                   {"fooba", "Zm9vYmE="},
                   {"foobar", "Zm9vYmFy"}};
    for (const auto& v : vectors) {
        EXPECT_EQ(tlx::base64_encode(v.plain), v.text);
        EXPECT_EQ(tlx::base64_decode(v.text), v.plain);
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    EXPECT_EQ(tlx::base64_decode(tlx::base64_encode(all)), all);
    EXPECT_EQ(tlx::base64_encode(reinterpret_cast<const unsigned char*>("\xFB\xFF"), 2), "+/8=");
}

TEST(Base64, DecodingStopsAtEqualsOrForeignCharacter) {
    EXPECT_EQ(tlx::base64_decode("YWJj=ZGVm"), "abc");
    EXPECT_EQ(tlx::base64_decode("YWJj ZGVm"), "abc");
    EXPECT_EQ(tlx::base64_decode("YWJjZG\nVm"), "abcd");  // "ZG" alone gives one byte
    EXPECT_EQ(tlx::base64_decode("YWJjZGV-m"), "abcde");
    EXPECT_EQ(tlx::base64_decode("YWJjZ"), "abc");  // a lone character gives nothing
    EXPECT_EQ(tlx::base64_decode("=YWJj"), "");
}

TEST(Hex, EncodeAndDecode) {
    EXPECT_EQ(tlx::hex_encode(std::string("\x00\x7F\xAB\xFF", 4)), "007fabff");
    EXPECT_EQ(tlx::hex_encode(std::string("\x00\x7F\xAB\xFF", 4), true), "007FABFF");
    EXPECT_EQ(tlx::hex_decode("007fABff"), std::string("\x00\x7F\xAB\xFF", 4));
    EXPECT_EQ(tlx::hex_decode("414"), "A");
}
