// AES-128 in ECB mode through OpenSSL's EVP interface, the enciphered picture
// format with its PKCS#7-style padding, the protected retail.ini values and
// the Base64 and hexadecimal codecs. EVP's own padding stays off: the picture
// padding is part of the file format and is applied here.
#include "core/crypto/crypto.h"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>

#include "core/util/util.h"

namespace tlx {
namespace {

// Enciphers and deciphers pictures and configuration values with AES-128, and converts bytes to
// and from Base64 and hexadecimal. Both data formats go through aes_ecb, which handles whole
// blocks only, so each caller does its own padding: pictures record the pad length in the padding
// bytes, while configuration values are filled with zero bytes and travel as hexadecimal text. The
// two keys are separate and are each fixed at first use.
constexpr size_t kBlock = 16;

// An installation setting of exactly 16 characters, or the built-in key.
// The key itself never reaches the log.
std::string key_setting(const char* env_name, const char* fallback) {
    const char* value = getenv(env_name);
    if (value == nullptr || *value == '\0') return fallback;
    if (strlen(value) != kBlock) {
        log("key_setting: %s is not %zu characters long, using the built-in key", env_name, kBlock);
        return fallback;
    }
    return value;
}

// Enciphers or deciphers len bytes (a multiple of 16) block by block.
bool aes_ecb(const std::string& key, bool encrypt, const unsigned char* in, size_t len,
             unsigned char* out) {
    if (len % kBlock != 0) return false;
    if (len == 0) return true;
    // Zero-filled first, so a key shorter than 16 bytes is completed with zeros; a longer one is
    // cut to 16.
    unsigned char raw_key[kBlock] = {0};
    memcpy(raw_key, key.data(), key.size() < kBlock ? key.size() : kBlock);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) return false;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr, raw_key, nullptr,
                                encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, 0) == 1;
    size_t done = 0;
    // EVP takes int lengths; feed large inputs in bounded, block-aligned chunks.
    constexpr size_t kChunk = size_t{1} << 30;
    while (ok && done < len) {
        size_t n = len - done < kChunk ? len - done : kChunk;
        int written = 0;
        // With padding off and aligned input, each update must return exactly as many bytes as it
        // was given; anything else counts as failure.
        ok = EVP_CipherUpdate(ctx, out + done, &written, in + done, static_cast<int>(n)) == 1 &&
             static_cast<size_t>(written) == n;
        done += n;
    }
    unsigned char tail_buf[kBlock];
    int tail = 0;
    // No bytes may be left over at the end, since the input was whole blocks.
    ok = ok && EVP_CipherFinal_ex(ctx, tail_buf, &tail) == 1 && tail == 0;
    EVP_CIPHER_CTX_free(ctx);
    // Wipes the key copy from the stack on success and failure alike; a plain memset could be
    // optimised away.
    OPENSSL_cleanse(raw_key, sizeof raw_key);
    return ok;
}

int hex_digit(char c) {
    // Digits sit below ':'; any other character counts as a letter with the
    // lower-case bit cleared, so 'a'-'f' and 'A'-'F' both give 10-15.
    return c < ':' ? c - '0' : (c & ~0x20) - 55;
}

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

const std::string& picture_key() {
    // The environment is read once, on the first call; changing the variable later has no effect
    // in this process.
    static const std::string* key =
        new std::string(key_setting("TLX_PICTURE_KEY", "Kq7vLp2Xw9Rt4Zm8"));
    return *key;
}

const std::string& config_value_key() {
    static const std::string* key =
        new std::string(key_setting("TLX_CONFIG_KEY", "5820371946058213"));
    return *key;
}

bool is_enciphered_name(const std::string& name) {
    return name.find(".enc") != std::string::npos;
}

void encipher_picture(const std::string& key, const std::string& plain, std::string& out) {
    // Always adds 1 to 16 bytes. 20 bytes grow to 32 with twelve bytes of value 12, and 32 bytes
    // grow to 48 with a full block of value 16, so the last byte always tells how much to remove.
    size_t padded = (plain.size() + kBlock) / kBlock * kBlock;
    std::string buf(padded, static_cast<char>(padded - plain.size()));
    memcpy(&buf[0], plain.data(), plain.size());
    // The result is appended to what out already holds; if the cipher fails, out is cut back to
    // this length.
    size_t start = out.size();
    out.resize(start + padded);
    const unsigned char* in = reinterpret_cast<const unsigned char*>(buf.data());
    if (!aes_ecb(key, true, in, padded, reinterpret_cast<unsigned char*>(&out[start]))) {
        out.resize(start);
        log("encipher_picture: cipher failed");
    }
}

bool decipher_picture(const std::string& key, const std::string& enciphered, std::string& out) {
    size_t len = enciphered.size();
    if (len == 0 || len % kBlock != 0) {
        log("decipher_picture: invalid enciphered length %zu", len);
        return false;
    }
    std::string plain(len, '\0');
    if (!aes_ecb(key, false, reinterpret_cast<const unsigned char*>(enciphered.data()), len,
                 reinterpret_cast<unsigned char*>(&plain[0]))) {
        log("decipher_picture: cipher failed");
        return false;
    }
    // The last byte gives the pad length: 12 at the end of 32 bytes leaves 20. Only this byte is
    // checked, and out stays untouched until it has passed.
    size_t pad = static_cast<unsigned char>(plain[len - 1]);
    if (pad < 1 || pad > kBlock) {
        log("decipher_picture: invalid padding %zu", pad);
        return false;
    }
    out.append(plain, 0, len - pad);
    return true;
}

// Returns the file's bytes as they are unless the path marks them as enciphered. A failed
// deciphering gives an empty string, the same as an empty file.
std::string read_picture(const std::string& path) {
    std::string bytes = read_whole_file(path);
    if (bytes.empty() || !is_enciphered_name(path)) return bytes;
    std::string plain;
    decipher_picture(picture_key(), bytes, plain);
    return plain;
}

std::string decipher_config_value(const std::string& hex) {
    std::string bytes = hex_decode(hex);
    // 20 decoded bytes give 16 to decipher, and the last 4 are kept unchanged.
    size_t whole = bytes.size() / kBlock * kBlock;
    if (whole > 0) {
        std::string plain(whole, '\0');
        if (!aes_ecb(config_value_key(), false,
                     reinterpret_cast<const unsigned char*>(bytes.data()), whole,
                     reinterpret_cast<unsigned char*>(&plain[0]))) {
            log("decipher_config_value: cipher failed");
            return std::string();
        }
        // A trailing partial block stays as it was.
        bytes.replace(0, whole, plain);
    }
    // Removes the zero padding added by encipher_config_value. A value therefore ends at its first
    // zero byte and cannot contain one.
    size_t zero = bytes.find('\0');
    return zero == std::string::npos ? bytes : bytes.substr(0, zero);
}

std::string encipher_config_value(const std::string& plain) {
    // Rounds up without adding a spare block: 16 stays 16, 20 becomes 32, and an empty value stays
    // empty.
    size_t padded = (plain.size() + kBlock - 1) / kBlock * kBlock;
    std::string buf(padded, '\0');
    memcpy(&buf[0], plain.data(), plain.size());
    std::string enciphered(padded, '\0');
    if (!aes_ecb(config_value_key(), true, reinterpret_cast<const unsigned char*>(buf.data()),
                 padded, reinterpret_cast<unsigned char*>(&enciphered[0]))) {
        log("encipher_config_value: cipher failed");
        return std::string();
    }
    return hex_encode(enciphered, true);
}

std::string base64_encode(const unsigned char* data, size_t len) {
    std::string out;
    if (data == nullptr) return out;
    out.reserve((len + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= len; i += 3) {
        uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += kBase64[(v >> 6) & 63];
        out += kBase64[v & 63];
    }
    size_t rest = len - i;
    if (rest > 0) {
        // One or two bytes remain and the missing ones count as zero. The single byte "M" (77)
        // gives the sextets 19 and 16, hence "TQ==".
        uint32_t v = uint32_t{data[i]} << 16;
        if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += rest == 2 ? kBase64[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string base64_encode(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 4 * 3 + 2);
    uint32_t acc = 0;
    int k = 0;
    for (char c : text) {
        int v = base64_value(c);
        if (v < 0) break;  // '=' or any character outside the alphabet ends the text
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++k == 4) {
            out += static_cast<char>((acc >> 16) & 0xff);
            out += static_cast<char>((acc >> 8) & 0xff);
            out += static_cast<char>(acc & 0xff);
            acc = 0;
            k = 0;
        }
    }
    // A final group of k characters carries k - 1 bytes.
    if (k == 2) {
        // Two characters hold 12 bits, of which the low 4 are filler. "TQ" gives 19 * 64 + 16 =
        // 1232, and shifting by 4 returns 77, "M". A single left-over character holds only 6 bits
        // and is dropped.
        out += static_cast<char>((acc >> 4) & 0xff);
    } else if (k == 3) {
        // Three characters hold 18 bits: two bytes and 2 filler bits.
        out += static_cast<char>((acc >> 10) & 0xff);
        out += static_cast<char>((acc >> 2) & 0xff);
    }
    return out;
}

std::string hex_encode(const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

std::string hex_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 2);
    // Takes two characters per byte, so "4A" gives 4 * 16 + 10 = 74. An odd last character is
    // ignored.
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>((hex_digit(text[i]) * 16 + hex_digit(text[i + 1])) & 0xff);
    return out;
}

std::string md5_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // Gives an empty string if the digest fails; otherwise the 16 bytes become 32 hexadecimal
    // characters.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr) != 1) return "";
    return hex_encode(std::string(reinterpret_cast<const char*>(digest), len));
}

}  // namespace tlx
