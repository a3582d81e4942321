// Identifiers, random numbers and the local web server port reader.
#include <sys/random.h>
#include <uuid/uuid.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <random>

#include "core/util/util.h"

namespace tlx {

std::string new_uuid(UuidKind kind) {
    uuid_t u;
    uuid_generate_random(u);
    if (kind == UuidKind::time_ordered) {
        // Version 7: the Unix time in milliseconds, big-endian, in the first
        // six bytes; the variant bits and the other 74 random bits stay.
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        uint64_t ms = static_cast<uint64_t>(now.tv_sec) * 1000u +
                      static_cast<uint64_t>(now.tv_nsec) / 1000000u;
        // The shift falls from 40 to 0, so the top byte of the 48-bit time lands in u[0]: ms
        // 0x0123456789AB gives 01 23 45 67 89 AB. That order makes the texts sort by time.
        for (int i = 0; i < 6; ++i) u[i] = static_cast<unsigned char>(ms >> (40 - 8 * i));
        // The version sits in the high half of this byte; the low four random bits are kept, so
        // 0x4c becomes 0x7c.
        u[6] = static_cast<unsigned char>((u[6] & 0x0f) | 0x70);
    }
    char text[37];
    uuid_unparse_lower(u, text);
    return text;
}

// Checks the shape alone: hyphens after 8, 12, 16 and 20 hex digits. Upper case passes too, and
// the version and variant bits are not looked at.
bool is_uuid_text(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

int random_between(int upper, int lower) {
    // One process-wide generator seeded from the tick count, guarded so
    // concurrent callers never race on its state.
    static std::mutex* mu = new std::mutex;
    static std::mt19937* gen = new std::mt19937(static_cast<uint32_t>(tick_ms()));
    if (upper == lower) return lower;
    std::lock_guard<std::mutex> lock(*mu);
    // Widened to 64 bits so the subtraction cannot overflow. With upper 10 and lower 5 the span is
    // 5 and r = 12 gives 5 + 2 = 7; with the bounds swapped the span is -5 and the same r gives 10
    // - 2 = 8. Upper itself is not drawn when the bounds differ.
    int64_t span = static_cast<int64_t>(upper) - lower;
    int64_t lo = lower < upper ? lower : upper;
    int64_t hi = lower < upper ? upper : lower;
    for (;;) {
        int64_t r = static_cast<int64_t>((*gen)() & 0x7fffffff);
        int64_t v = lower + (span > 0 ? r % span : -(r % -span));
        if (v >= lo && v <= hi) return static_cast<int>(v);
    }
}

// getrandom may deliver fewer bytes than asked, so the loop goes on from where it stopped. After
// false the front of the buffer may already be filled and must not be used.
bool secure_random(void* out, size_t n) {
    unsigned char* p = static_cast<unsigned char*>(out);
    while (n > 0) {
        ssize_t r = getrandom(p, n, 0);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

namespace {
std::atomic<int> g_httpd_port{0};
}

int get_httpd_port() {
    int kept = g_httpd_port.load();
    if (kept != 0) return kept;
    std::string path = path_join(app_dir(), "Apache/conf/httpd.conf");
    std::string text;
    if (!read_regular_file(path, &text)) {
        log("get_httpd_port: Can not open %s", path.c_str());
        return 0;
    }
    int port = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (line.compare(0, 6, "Listen") != 0) continue;
        int p = 0;
        if (sscanf(line.c_str(), "%*s%d", &p) == 1) {
            port = p;
            break;
        }
    }
    log("get_httpd_port: Apache port = %d", port);
    if (port != 0) g_httpd_port.store(port);
    return port;
}

void reset_httpd_port_for_tests() {
    g_httpd_port.store(0);
}

}  // namespace tlx
