// Local-time text and the one text converter: the ANSI code page through
// iconv, UTF-16 <-> UTF-8 by hand on char16_t.
#include <errno.h>
#include <iconv.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/util/util.h"

namespace tlx {

std::string format_date(const struct tm& t) {
    // Caller times come as supplied, so any int may reach here.
    char buf[48];
    // The LL constants widen the sums, so the largest year and month do not overflow. Three fields
    // of up to 11 characters, two hyphens and the NUL need 36 bytes. Year 124, month 0, day 5
    // gives 2024-01-05.
    snprintf(buf, sizeof buf, "%04lld-%02lld-%02d", t.tm_year + 1900LL, t.tm_mon + 1LL, t.tm_mday);
    return buf;
}

std::string format_time(const struct tm& t) {
    char buf[48];
    snprintf(buf, sizeof buf, " %02d:%02d:%02d", t.tm_hour, t.tm_min, t.tm_sec);
    return format_date(t) + buf;
}

struct tm parse_time(const std::string& text) {
    struct tm t;
    memset(&t, 0, sizeof t);
    long long y, mo, d, h, mi, s;
    if (sscanf(text.c_str(), "%lld-%lld-%lld %lld:%lld:%lld", &y, &mo, &d, &h, &mi, &s) != 6)
        return t;
    // Texts from peers may hold any number: one that does not fit the field
    // gives the all-zero time like a text that is not a time.
    auto fits = [](long long v, long long offset) {
        // The offset is added to the limits rather than taken from v, since v may be near the end
        // of its own range and overflow. A year may thus reach INT_MAX + 1900.
        return v >= INT_MIN + offset && v <= INT_MAX + offset;
    };
    if (!fits(y, 1900) || !fits(mo, 1) || !fits(d, 0) || !fits(h, 0) || !fits(mi, 0) || !fits(s, 0))
        return t;
    t.tm_year = static_cast<int>(y - 1900);
    t.tm_mon = static_cast<int>(mo - 1);
    t.tm_mday = static_cast<int>(d);
    t.tm_hour = static_cast<int>(h);
    t.tm_min = static_cast<int>(mi);
    t.tm_sec = static_cast<int>(s);
    t.tm_isdst = -1;
    // Called for its effect on t: it carries fields past their range and fills in the weekday and
    // the DST flag. 2023-02-30 becomes 2 March 2023.
    mktime(&t);
    return t;
}

long local_offset() {
    // The zone's real offset now, summer time included. Converting the UTC
    // form back through mktime would give the standard-time offset in summer.
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    return local.tm_gmtoff;
}

namespace {

// Read once, at the first call. The kept pointer may refer to the environment's own storage, so
// the variable must not be changed after that.
const char* ansi_codepage() {
    static const char* cp = [] {
        const char* e = getenv("TLX_ANSI_CODEPAGE");
        return (e && *e) ? e : "UTF-8";
    }();
    return cp;
}

// Converts between a code page and UTF-16LE; characters that do not map
// become '?' (one per unconvertible input unit), as a default character would.
std::string iconv_convert(const char* to, const char* from, const char* in, size_t in_len,
                          size_t unit, const char* replacement, size_t repl_len) {
    std::string out;
    iconv_t cd = iconv_open(to, from);
    // A code page name that iconv does not know gives an empty string, the same result as empty
    // input.
    if (cd == reinterpret_cast<iconv_t>(-1)) return out;
    char* src = const_cast<char*>(in);
    size_t left = in_len;
    char buf[4096];
    while (left > 0) {
        char* dst = buf;
        size_t room = sizeof buf;
        size_t r = iconv(cd, &src, &left, &dst, &room);
        // What was converted is taken over before the error is looked at, since iconv may have
        // written output ahead of the input that stopped it.
        out.append(buf, dst - buf);
        if (r == static_cast<size_t>(-1)) {
            // The buffer is full but src and left have moved on, so the next round continues there
            // and nothing is replaced.
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL: skip one input character and write the
            // replacement. A UTF-16 surrogate pair is one character.
            out.append(replacement, repl_len);
            size_t skip = left < unit ? left : unit;
            // The high byte comes second in little-endian order, and the mask folds D8-DB and
            // DC-DF onto one value each. The bytes 3D D8 00 DE are such a pair and yield a single
            // '?' instead of two.
            if (unit == 2 && left >= 4 && (static_cast<unsigned char>(src[1]) & 0xFC) == 0xD8 &&
                (static_cast<unsigned char>(src[3]) & 0xFC) == 0xDC)
                skip = 4;
            src += skip;
            left -= skip;
        }
    }
    char* dst = buf;
    size_t room = sizeof buf;
    // A null input makes iconv write the closing shift sequence of a stateful code page; without
    // it the text could end in the wrong state.
    iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buf, dst - buf);
    iconv_close(cd);
    return out;
}

}  // namespace

std::u16string ansi_to_utf16(const std::string& ansi) {
    // The replacement is appended to raw output bytes, so it must already be UTF-16LE: 3F 00.
    static const char q[2] = {'?', 0};
    std::string bytes =
        iconv_convert("UTF-16LE", ansi_codepage(), ansi.data(), ansi.size(), 1, q, 2);
    std::u16string out(bytes.size() / 2, u'\0');
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char16_t>(static_cast<unsigned char>(bytes[2 * i]) |
                                       (static_cast<unsigned char>(bytes[2 * i + 1]) << 8));
    return out;
}

// Lays the units out low byte first, whatever the machine's own order, to match the UTF-16LE named
// to iconv: 0x20AC becomes AC 20.
std::string utf16_to_ansi(const std::u16string& text) {
    std::string bytes(text.size() * 2, '\0');
    for (size_t i = 0; i < text.size(); ++i) {
        bytes[2 * i] = static_cast<char>(text[i] & 0xff);
        bytes[2 * i + 1] = static_cast<char>(text[i] >> 8);
    }
    return iconv_convert(ansi_codepage(), "UTF-16LE", bytes.data(), bytes.size(), 2, "?", 1);
}

std::string utf16_to_utf8(const std::u16string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // Each half carries ten bits above 0x10000. D83D DE00 gives 0x10000 + 0xF400 + 0x200 =
            // 0x1F600; the index then steps over the second half.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;  // a lone surrogate
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // Six bits go into each trailing byte and the rest into the lead byte: 0x20AC becomes
            // E2 82 AC.
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::u16string utf8_to_utf16(const std::string& text) {
    std::u16string out;
    out.reserve(text.size());
    const unsigned char* s = reinterpret_cast<const unsigned char*>(text.data());
    size_t n = text.size();
    for (size_t i = 0; i < n;) {
        uint32_t c = s[i];
        // The lead byte's top bits give the length: 110 means 2, 1110 means 3, 11110 means 4. Zero
        // marks a byte that cannot start a character, such as a stray continuation byte.
        size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // The length test also keeps the reads of s[i + k] below inside the text. A cut-off E2 82
        // at the end gives two replacements, one for each byte.
        if (len == 0 || i + len > n) {
            out += u'\xFFFD';
            ++i;
            continue;
        }
        if (len > 1) {
            // Strips the length marker from the lead byte: the mask is 0x1F for two bytes, 0x0F
            // for three and 0x07 for four.
            c &= (0x7F >> len);
            bool ok = true;
            for (size_t k = 1; k < len; ++k) {
                if ((s[i + k] & 0xC0) != 0x80) ok = false;
                c = (c << 6) | (s[i + k] & 0x3F);
            }
            // Broken sequences, overlong forms, surrogates and values past
            // U+10FFFF are not characters: one replacement per lead byte.
            static const uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
            if (!ok || c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
                out += u'\xFFFD';
                // Steps over the lead byte alone, so a good character after it is not lost: C3 41
                // gives U+FFFD and then 'A'.
                ++i;
                continue;
            }
        }
        i += len;
        if (c >= 0x10000) {
            // The reverse of the pairing in utf16_to_utf8: 0x1F600 leaves 0xF600, which splits
            // into D83D and DE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

// Goes through UTF-16, so bytes invalid in the code page are already '?' when the UTF-8 is
// written.
std::string ansi_to_utf8(const std::string& ansi) {
    return utf16_to_utf8(ansi_to_utf16(ansi));
}
std::string utf8_to_ansi(const std::string& text) {
    return utf16_to_ansi(utf8_to_utf16(text));
}

std::u16string u16_from(const char16_t* text) {
    return text ? std::u16string(text) : std::u16string();
}

std::u16string u16_from(const uint16_t* text) {
    return u16_from(reinterpret_cast<const char16_t*>(text));
}

// The field need not hold a NUL: the length test comes first, so field[n] is not read. The units
// a, b, NUL, c with n = 4 give "ab".
std::string bounded(const char* field, size_t n) {
    if (field == nullptr) return std::string();
    size_t len = 0;
    while (len < n && field[len] != '\0') ++len;
    return std::string(field, len);
}

std::u16string bounded(const uint16_t* field, size_t n) {
    if (field == nullptr) return std::u16string();
    size_t len = 0;
    while (len < n && field[len] != 0) ++len;
    return std::u16string(reinterpret_cast<const char16_t*>(field), len);
}

// text[end] is the first byte to be dropped; while it is a continuation byte the cut would split a
// character, so it moves back. For 61 E2 82 AC and max 3 it moves from 3 to 1 and leaves "a".
std::string utf8_cut(const std::string& text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace tlx
