// Helpers every command of the host program shares: event-time text, the
// application directory with its minimal retail.ini, opening the engine and
// read-only access to the database file.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cstdio>
#include <string>

#include "cli.h"

namespace tallyra_cli {

namespace {

// The century rule matters here: 2000 and 2024 are leap years, 1900 and 2100 are not.
bool is_leap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Indexes the table with m - 1 unchecked, so m must already be 1 to 12; parse_date tests the month
// first and its && chain stops before this call otherwise.
int days_in_month(int y, int m) {
    static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// The size test lets a caller ask for a range that runs past the end of the text; that gives false
// and not a read out of bounds.
bool all_digits(const std::string& s, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
        if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Checks nothing itself: the callers run all_digits over the same range first. They pass at most
// four digits, so the int cannot overflow.
int number_at(const std::string& s, size_t from, size_t n) {
    int v = 0;
    for (size_t i = from; i < from + n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Holds the pointer given to set_command_name, not a copy, so that text must stay alive as long as
// messages are printed.
const char* g_command = "";
// Set by use_app_log; stays empty while the engine logs to something other than a file.
std::string g_log_path;

// mkdir -p; true when the folder exists afterwards. The error names the
// part of the path only when it is not the whole path.
bool make_dirs(const std::string& path, std::string& error) {
    std::string cur;
    size_t pos = 0;
    // Handles the path one prefix at a time, parents first: "a/b/c" checks or creates "a", then
    // "a/b", then "a/b/c". The last part has no slash after it, so the end of the string stands in
    // for one.
    while (pos <= path.size()) {
        size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        cur = path.substr(0, slash);
        pos = slash + 1;
        // A leading slash yields an empty first prefix, and an empty path yields nothing else, so
        // it counts as success.
        if (cur.empty()) continue;
        struct stat sb;
        if (stat(cur.c_str(), &sb) == 0) {
            if (!S_ISDIR(sb.st_mode)) {
                error = cur == path ? "it is not a directory" : cur + " is not a directory";
                return false;
            }
            continue;
        }
        // EEXIST is accepted because another process may create the same folder between the stat
        // above and this call.
        if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) {
            error = cur == path ? strerror(errno) : cur + ": " + strerror(errno);
            return false;
        }
    }
    return true;
}

// Standard base64 with padding. Three bytes become four characters and a rest of one or two bytes
// is filled up with '=': the ten bytes of "Entrance A" give 16 characters ending in "==".
std::string base64(const std::string& in) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < in.size(); i += 3) {
        // The uint8_t casts keep bytes above 127 from being sign-extended over the neighbouring
        // bits.
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
        for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
    }
    if (i + 1 == in.size()) {
        uint32_t v = uint8_t(in[i]) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == in.size()) {
        uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The camera roles of a generated store day (see docs/events.md).
std::string camera_name(int idx) {
    switch (idx) {
        case 0:
            return "Entrance";
        case 1:
            return "Exit";
        case 2:
            return "Checkout";
        default:
            return "Floor " + std::to_string(idx - 2);
    }
}

// Each call draws a new device id, so two application directories created this way do not share
// one. The caller limits cam_count to 1 to 16.
std::string minimal_retail_ini(int cam_count) {
    std::string s;
    s += "[GENERAL]\n";
    s += "device_id=" + new_device_id() + "\n";
    s += "device_name=Tallyra demo store\n";
    s += "currency=EUR\n";
    s += "keep_day=90\n";
    s += "cam_count=" + std::to_string(cam_count) + "\n";
    for (int i = 0; i < cam_count; ++i) {
        char sec[16];
        // Sections count from 1 while camera_name counts from 0: CAM01 is "Entrance", CAM04 is
        // "Floor 1".
        snprintf(sec, sizeof sec, "CAM%02d", i + 1);
        s += std::string("\n[") + sec + "]\ncam_name=" + camera_name(i) + "\n";
    }
    // The two entrance counters of a generated day and the virtual counter
    // that adds them up.
    s += "\n[PEOPLE_COUNTER]\ncount=3\n";
    s += "\n[PEOPLE_COUNTER-01]\ntype=1\nhid=101\nname=" + base64("Entrance A") + "\n";
    s += "\n[PEOPLE_COUNTER-02]\ntype=1\nhid=102\nname=" + base64("Entrance B") + "\n";
    // The numbers in virtual_source are the hid values of the two sections above and must change
    // together with them.
    s += "\n[PEOPLE_COUNTER-03]\ntype=99\nhid=5000\nname=" + base64("All entrances") +
         "\nvirtual_source=101,102\n";
    return s;
}

}  // namespace

// Counts years from March, so that the leap day falls at the end of a year and month lengths
// follow one formula. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
// 146097 + 135080 is 719468, which the last line subtracts to give 0.
int64_t days_from_civil(int y, int m, int d) {
    y -= m <= 2;
    // Integer division truncates toward zero; taking 399 off a negative year makes it round down
    // instead.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

int weekday_of(int y, int m, int d) {
    int64_t days = days_from_civil(y, m, d);
    // The remainder lies between -6 and 6 for dates on both sides of 1970. Adding 11, which is 4
    // (Thursday) plus 7, makes it positive: day -1 gives 10 % 7 = 3, a Wednesday.
    return static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
}

// Accepts exactly YYYY-MM-DD with leading zeros, for the years 1970 to 2100. The outputs are
// assigned before the range check, so after a false return they may hold refused values, as with
// 2023-02-29.
bool parse_date(const std::string& s, int& y, int& m, int& d) {
    if (s.size() != 10 || !all_digits(s, 0, 4) || s[4] != '-' || !all_digits(s, 5, 2) ||
        s[7] != '-' || !all_digits(s, 8, 2))
        return false;
    y = number_at(s, 0, 4);
    m = number_at(s, 5, 2);
    d = number_at(s, 8, 2);
    return y >= 1970 && y <= 2100 && m >= 1 && m <= 12 && d >= 1 && d <= days_in_month(y, m);
}

bool parse_local_time(const std::string& s, TlxTime& out) {
    int y, mo, d;
    if (s.size() != 19 || !parse_date(s.substr(0, 10), y, mo, d) || s[10] != ' ' ||
        !all_digits(s, 11, 2) || s[13] != ':' || !all_digits(s, 14, 2) || s[16] != ':' ||
        !all_digits(s, 17, 2))
        return false;
    int h = number_at(s, 11, 2), mi = number_at(s, 14, 2), se = number_at(s, 17, 2);
    // A leap second written as :60 is refused.
    if (h > 23 || mi > 59 || se > 59) return false;
    struct tm tm {};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = se;
    // -1 asks mktime to work out itself whether daylight time applies.
    tm.tm_isdst = -1;
    // mktime normalises what it is given and would shift a time inside the hour skipped in spring.
    // It therefore works on a copy, and out gets the fields as they were written.
    struct tm probe = tm;
    mktime(&probe);  // only for the daylight flag the host's localtime() would give
    out.tm_sec = se;
    out.tm_min = mi;
    out.tm_hour = h;
    out.tm_mday = d;
    out.tm_mon = mo - 1;
    out.tm_year = y - 1900;
    out.tm_wday = weekday_of(y, mo, d);
    // Counted from 0 for 1 January: 2024-03-01 gives 31 + 29 = 60.
    out.tm_yday = static_cast<int32_t>(days_from_civil(y, mo, d) - days_from_civil(y, 1, 1));
    out.tm_isdst = probe.tm_isdst > 0 ? 1 : 0;
    return true;
}

std::string format_local_time(const TlxTime& t) {
    char buf[96];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", t.tm_year + 1900, t.tm_mon + 1,
             t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
    return buf;
}

std::string today_text() {
    return local_time_now().substr(0, 10);
}

// The order matters: the folders must exist before retail.ini is written, and the environment is
// set last, so a failure leaves TLX_APP_DIR and TLX_LOG as they were. An existing retail.ini is
// kept, and with it the device id.
bool prepare_app_dir(const Options& o, int cam_count) {
    std::string error;
    if (!make_dirs(o.app_dir, error)) {
        fprintf(stderr, "tallyra %s: cannot create the application directory %s: %s\n", g_command,
                o.app_dir.c_str(), error.c_str());
        return false;
    }
    // A database path without a slash lies in the current directory, so there is no folder to
    // create.
    std::string db_dir = o.db.substr(0, o.db.rfind('/') == std::string::npos ? 0 : o.db.rfind('/'));
    if (!db_dir.empty() && !make_dirs(db_dir, error)) {
        fprintf(stderr, "tallyra %s: cannot create the database folder %s: %s\n", g_command,
                db_dir.c_str(), error.c_str());
        return false;
    }
    std::string ini = o.app_dir + "/retail.ini";
    struct stat sb;
    if (stat(ini.c_str(), &sb) != 0) {
        FILE* f = fopen(ini.c_str(), "w");
        std::string text = minimal_retail_ini(cam_count < 1 ? 1 : cam_count > 16 ? 16 : cam_count);
        if (f == nullptr || fwrite(text.data(), 1, text.size(), f) != text.size()) {
            fprintf(stderr, "tallyra %s: cannot write %s: %s\n", g_command, ini.c_str(),
                    strerror(errno));
            if (f) fclose(f);
            return false;
        }
        fclose(f);
    }
    // The final 1 overwrites an inherited value, so the directory in the options wins over the
    // environment.
    setenv("TLX_APP_DIR", o.app_dir.c_str(), 1);
    use_app_log(o);
    return true;
}

// An empty TLX_LOG counts as unset. Calling this twice does no harm: the second call finds the
// path the first one exported and stores it again.
void use_app_log(const Options& o) {
    const char* sel = getenv("TLX_LOG");
    if (sel == nullptr || *sel == '\0') {
        g_log_path = o.app_dir + "/tallyra.log";
        setenv("TLX_LOG", g_log_path.c_str(), 1);
    } else if (strcmp(sel, "syslog") != 0 && strcmp(sel, "stderr") != 0 &&
               strcmp(sel, "none") != 0) {
        // Whatever is not one of the three reserved words is taken as a file path.
        g_log_path = sel;
    }
}

const std::string& engine_log_path() {
    return g_log_path;
}

void set_command_name(const char* name) {
    g_command = name;
}

const char* command_name() {
    return g_command;
}

// Scans the file to its end without stopping at a match, so the last of several equal keys wins.
// Section and key names are compared without regard to case.
bool general_value(const Options& o, const char* key, std::string& value) {
    FILE* f = fopen((o.app_dir + "/retail.ini").c_str(), "r");
    if (f == nullptr) return false;
    char line[512];
    bool general = false;
    size_t n = strlen(key);
    value.clear();
    while (fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
            s.pop_back();
        if (!s.empty() && s[0] == '[') {
            general = strcasecmp(s.c_str(), "[GENERAL]") == 0;
        } else if (general && strncasecmp(s.c_str(), key, n) == 0) {
            size_t eq = s.find('=');
            // Just spaces may stand between the key and '='. This keeps the prefix comparison from
            // taking a longer key: "device_id = x" matches device_id, "device_id2=x" does not.
            if (eq != std::string::npos && s.find_first_not_of(' ', n) == eq) {
                value = s.substr(eq + 1);
                while (!value.empty() && value[0] == ' ') value.erase(0, 1);
            }
        }
    }
    fclose(f);
    return true;
}

std::string local_device_id(const Options& o) {
    // Without a readable retail.ini the engine's own id is empty too.
    std::string id;
    return general_value(o, "device_id", id) ? id : std::string();
}

std::string new_device_id() {
    // A random (version 4) uuid from libuuid, which reads the system's
    // random source.
    uuid_t id;
    uuid_generate_random(id);
    // 36 characters of text and the NUL.
    char out[37];
    uuid_unparse_lower(id, out);
    return out;
}

std::string local_time_now() {
    time_t now = time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[32];
    strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
    return buf;
}

// After a read error text holds what arrived before it, so use it only when this returns true.
bool read_text_file(const std::string& path, std::string& text) {
    FILE* f = path == "-" ? stdin : fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    text.clear();
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
    // The error flag must be read before fclose, which ends the stream's life.
    bool ok = !ferror(f);
    if (f != stdin) fclose(f);
    return ok;
}

bool open_engine(const Options& o, bool for_reading) {
    int32_t rc = for_reading ? tlx_open_db_readU8(o.db.c_str()) : tlx_open_dbU8(o.db.c_str());
    if (rc != TLX_OK) {
        fprintf(stderr, "tallyra %s: cannot open the database %s (%s)\n", g_command, o.db.c_str(),
                status_text(rc).c_str());
        return false;
    }
    return true;
}

// A directory or another non-regular file at the path also counts as no database.
bool require_database(const Options& o) {
    struct stat sb;
    if (stat(o.db.c_str(), &sb) == 0 && S_ISREG(sb.st_mode)) return true;
    fprintf(stderr,
            "tallyra %s: no database at %s (check --app-dir; init, run and replay create one)\n",
            g_command, o.db.c_str());
    return false;
}

// The counters start at zero, so one the engine does not fill in reads 0.
TlxQueueCounters queue_counters() {
    TlxQueueCounters c{};
    tlx_queue_counters_sized(&c, static_cast<int32_t>(sizeof c));
    return c;
}

// The caller owns the returned connection and closes it with sqlite3_close.
sqlite3* open_readonly(const std::string& path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) {
        fprintf(stderr, "tallyra %s: no database at %s\n", g_command, path.c_str());
        return nullptr;
    }
    sqlite3* db = nullptr;
    // One thread uses the connection: no mutex around each call.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands out a handle even when opening fails. It carries the message and
        // still has to be closed; it is null when memory ran out, and closing null does nothing.
        fprintf(stderr, "tallyra %s: cannot read %s: %s\n", g_command, path.c_str(),
                db ? sqlite3_errmsg(db) : "out of memory");
        sqlite3_close(db);
        return nullptr;
    }
    // Waits up to five seconds for a lock held by another process before reporting busy. It is set
    // before the first statement so that the catalogue read below waits too.
    sqlite3_busy_timeout(db, 5000);
    // Opening is lazy: reading the catalogue tells a database from any file.
    if (sqlite3_exec(db, "select count(*) from sqlite_master", nullptr, nullptr, nullptr) !=
        SQLITE_OK) {
        fprintf(stderr, "tallyra %s: cannot read %s: %s\n", g_command, path.c_str(),
                sqlite3_errmsg(db));
        sqlite3_close(db);
        return nullptr;
    }
    return db;
}

// Views do not count. A failed prepare gives false as well, and finalizing the null statement is
// harmless.
bool table_exists(sqlite3* db, const char* name) {
    sqlite3_stmt* st = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(db, "select 1 from sqlite_master where type = 'table' and name = ?", -1,
                           &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, name, -1, SQLITE_STATIC);
        found = sqlite3_step(st) == SQLITE_ROW;
    }
    sqlite3_finalize(st);
    return found;
}

// The fallback covers a statement that fails or yields no row. A row holding SQL NULL, such as
// max() over an empty table, gives 0 instead.
int64_t query_int(sqlite3* db, const char* sql, int64_t fallback) {
    sqlite3_stmt* st = nullptr;
    int64_t v = fallback;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
        v = sqlite3_column_int64(st, 0);
    sqlite3_finalize(st);
    return v;
}

std::string utf16_to_utf8(const tlx_wchar* s, size_t max_units) {
    std::string out;
    for (size_t i = 0; i < max_units && s[i] != 0; ++i) {
        uint32_t c = s[i];
        // The bound is tested before s[i + 1] is read, since a full field has no NUL at its end.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < max_units && s[i + 1] >= 0xDC00 &&
            s[i + 1] <= 0xDFFF) {
            // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            // Half a pair has no UTF-8 form, so the replacement character stands in for it.
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            // The lead byte carries the top bits and each following byte six more: U+00E9 becomes
            // C3 A9.
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string status_text(int32_t status) {
    return "status " + std::to_string(status) + ": " + tlx_status_text(status);
}

// size must be at least 1, because size - 1 would wrap at 0. Longer text is cut: "abcdef" into a
// field of 4 leaves "abc".
void copy_field(char* dst, size_t size, const std::string& src) {
    size_t n = src.size() < size - 1 ? src.size() : size - 1;
    memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

}  // namespace tallyra_cli
