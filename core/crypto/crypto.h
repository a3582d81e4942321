// Ciphers and codecs: the AES-128 ECB picture cipher and its file format, the
// protected configuration values of retail.ini, Base64 and hexadecimal.
#pragma once

#include <string>

namespace tlx {

// The two keys are installation settings (TLX_PICTURE_KEY, TLX_CONFIG_KEY,
// 16 characters each) with built-in defaults; never logged.
const std::string& picture_key();
const std::string& config_value_key();

// A picture is enciphered exactly when its name contains ".enc".
bool is_enciphered_name(const std::string& name);

// Appends the enciphered form (PKCS#7-style padding of 1 to 16 bytes).
void encipher_picture(const std::string& key, const std::string& plain, std::string& out);
// Appends the plain bytes; appends nothing (and logs) when the input is not a
// non-zero multiple of 16 or its padding byte is not 1 to 16.
bool decipher_picture(const std::string& key, const std::string& enciphered, std::string& out);
// Reads a picture file, deciphering it when its name says so; empty when
// it cannot be read or deciphered.
std::string read_picture(const std::string& path);

// Hex text of zero-padded AES blocks -> plain text up to the first zero byte.
std::string decipher_config_value(const std::string& hex);
// The inverse, for tests and tools that write protected values.
std::string encipher_config_value(const std::string& plain);

std::string base64_encode(const unsigned char* data, size_t len);
std::string base64_encode(const std::string& bytes);
// Stops at the end, the first '=', or the first character outside the alphabet.
std::string base64_decode(const std::string& text);

// 32 lower-case hexadecimal digits of the MD5 digest.
std::string md5_hex(const std::string& bytes);

std::string hex_encode(const std::string& bytes, bool upper = false);
// Two characters per byte; a trailing single character is ignored.
std::string hex_decode(const std::string& text);

}  // namespace tlx
