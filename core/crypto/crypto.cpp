// Configuration-value cipher, Base64 and hexadecimal codecs: the part of
// the cipher module the configuration loader needs. AES-128 runs block by
// block (ECB, no padding) through OpenSSL's EVP interface.
#include "core/crypto/crypto.h"

#include <openssl/evp.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace tlx {

namespace {

// Each whole 16-byte block through AES-128; a trailing partial block is
// kept unchanged.
std::string aes_blocks(const std::string& key, const std::string& in, bool encipher) {
    std::string out;
    out.reserve(in.size());
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    size_t whole = in.size() - in.size() % 16;
    if (ctx != nullptr && EVP_CipherInit_ex(ctx, EVP_aes_128_ecb(), nullptr,
                                            reinterpret_cast<const unsigned char*>(key.data()),
                                            nullptr, encipher ? 1 : 0) == 1) {
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        unsigned char block[32];
        for (size_t i = 0; i < whole; i += 16) {
            int n = 0;
            if (EVP_CipherUpdate(ctx, block, &n,
                                 reinterpret_cast<const unsigned char*>(in.data()) + i, 16) != 1)
                break;
            out.append(reinterpret_cast<const char*>(block), static_cast<size_t>(n));
        }
    }
    EVP_CIPHER_CTX_free(ctx);
    if (out.size() != whole) return std::string();
    out.append(in, whole, std::string::npos);
    return out;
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

int hex_value(char c) {
    unsigned char u = static_cast<unsigned char>(c);
    return u < ':' ? u - '0' : (u & ~0x20) - 55;
}

}  // namespace

const std::string& config_value_key() {
    static const std::string* key = [] {
        const char* env = getenv("TLX_CONFIG_KEY");
        return new std::string(env != nullptr && strlen(env) == 16 ? env : "5820371946058213");
    }();
    return *key;
}

std::string decipher_config_value(const std::string& hex) {
    std::string plain = aes_blocks(config_value_key(), hex_decode(hex), false);
    size_t zero = plain.find('\0');
    return zero == std::string::npos ? plain : plain.substr(0, zero);
}

std::string encipher_config_value(const std::string& plain) {
    std::string padded = plain;
    if (padded.empty() || padded.size() % 16 != 0) padded.resize((padded.size() / 16 + 1) * 16);
    return hex_encode(aes_blocks(config_value_key(), padded, true));
}

std::string base64_encode(const unsigned char* data, size_t len) {
    std::string out;
    out.reserve((len + 2) / 3 * 4);
    for (size_t i = 0; i < len; i += 3) {
        uint32_t v = static_cast<uint32_t>(data[i]) << 16;
        if (i + 1 < len) v |= static_cast<uint32_t>(data[i + 1]) << 8;
        if (i + 2 < len) v |= data[i + 2];
        out += kBase64[(v >> 18) & 63];
        out += kBase64[(v >> 12) & 63];
        out += i + 1 < len ? kBase64[(v >> 6) & 63] : '=';
        out += i + 2 < len ? kBase64[v & 63] : '=';
    }
    return out;
}

std::string base64_encode(const std::string& bytes) {
    return base64_encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64_decode(const std::string& text) {
    std::string out;
    uint32_t acc = 0;
    int k = 0;
    for (char c : text) {
        int v = base64_value(c);
        if (v < 0) break;  // '=', the end of the alphabet, or anything else
        acc = (acc << 6) | static_cast<uint32_t>(v);
        if (++k == 4) {
            out += static_cast<char>(acc >> 16);
            out += static_cast<char>(acc >> 8);
            out += static_cast<char>(acc);
            acc = 0;
            k = 0;
        }
    }
    if (k == 2) out += static_cast<char>(acc >> 4);
    if (k == 3) {
        out += static_cast<char>(acc >> 10);
        out += static_cast<char>(acc >> 2);
    }
    return out;
}

std::string hex_encode(const std::string& bytes, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string hex_decode(const std::string& text) {
    std::string out;
    out.reserve(text.size() / 2);
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out += static_cast<char>((hex_value(text[i]) << 4) + hex_value(text[i + 1]));
    return out;
}

}  // namespace tlx
