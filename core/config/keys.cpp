// The configuration key table, its lookups and the reference it renders.
#include "core/config/keys.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/util/util.h"

namespace tlx {

namespace {

constexpr int64_t kNoMin = 1, kNoMax = 0;  // min > max: no range
constexpr int32_t kInt32Max = 2147483647;

const char kRetail[] = "retail.ini";
const char kData[] = "TallyraData.ini";
const char kFfc[] = "ffc.ini";

const char kLoader[] = "loader";
const char kMonitor[] = "loader, change monitor";
const char kCheck[] = "retail.ini check";

#define INT_KEY(file, sec, a, b, key, def, cur, lo, hi, live, reader, meaning) \
    { file, sec, a, b, key, KeyType::integer, def, cur, lo, hi, live, false, reader, meaning }
#define TEXT_KEY(file, sec, a, b, key, type, def, cur, live, enc, reader, meaning) \
    { file, sec, a, b, key, type, def, cur, kNoMin, kNoMax, live, enc, reader, meaning }

const std::vector<ConfigKey>& table() {
    static const std::vector<ConfigKey> keys = {
        // TallyraData.ini
        INT_KEY(kData, "CAM-%02d", 1, 16, "mask_time_sec", "30", true, 0, 86400, false, kLoader,
                "seconds within which the same face at this camera is not logged again"),
        INT_KEY(kData, "FILTER", 0, 0, "max_stay_time_hour", "24", true, 1, 720, false, kLoader,
                "longest visit in hours; an open visit older than this is closed"),
        INT_KEY(kData, "DEBUG", 0, 0, "disable_face_log", "0", false, 0, 1, false, kLoader,
                "1 stops writing the raw face log (visits and summaries still count)"),
        INT_KEY(kData, "WEEKDAY-%d", 0, 6, "enable", "0", true, 0, 1, false, kLoader,
                "1 applies business hours on this weekday (0 = Sunday): faces outside are not "
                "counted"),
        INT_KEY(kData, "WEEKDAY-%d", 0, 6, "start_time", "0", true, 0, 2400, false, kLoader,
                "opening time HHMM"),
        INT_KEY(kData, "WEEKDAY-%d", 0, 6, "end_time", "2400", true, 0, 2400, false, kLoader,
                "closing time HHMM; below start_time means past midnight"),
        TEXT_KEY(kData, "PLUGIN", 0, 0, "name", KeyType::text, "", false, false, false,
                 "plug-ins, at open",
                 "file name of a plug-in in DIR/plugin, loaded at open; the key may repeat"),
        // retail.ini
        TEXT_KEY(kRetail, "GENERAL", 0, 0, "device_id", KeyType::text, "", true, false, false,
                 kLoader,
                 "identity of this installation in every record (up to 63 characters); must "
                 "differ between the shops of one master"),
        TEXT_KEY(kRetail, "GENERAL", 0, 0, "device_name", KeyType::text, "", false, false, false,
                 kLoader, "name of the installation, shown to the master and on reports"),
        TEXT_KEY(kRetail, "GENERAL", 0, 0, "device_desc", KeyType::text, "", false, false, false,
                 kLoader, "description of the installation, sent to the master"),
        INT_KEY(kRetail, "GENERAL", 0, 0, "display_face", "1", true, 0, 1, true, kMonitor,
                "1 hands recognised faces to the welcome boxes"),
        INT_KEY(kRetail, "GENERAL", 0, 0, "save_unknown", "0", true, 0, 1, true, kMonitor,
                "1 also stores faces of unknown people"),
        TEXT_KEY(kRetail, "GENERAL", 0, 0, "live_pic_path", KeyType::text, "", false, true, false,
                 kMonitor, "folder of the live snapshots, watched for free space by retention"),
        INT_KEY(kRetail, "GENERAL", 0, 0, "write_give_up_sec", "600", false, 1, kInt32Max, false,
                kLoader,
                "seconds the writer keeps retrying a batch undone by a full disk, an I/O error or "
                "a lock held past the busy time-out before it discards the batch's records "
                "(counted as discarded)"),
        INT_KEY(kRetail, "GENERAL", 0, 0, "cam_count", "", false, 0, 64, false,
                "retail.ini check, signage webhook",
                "number of cameras; the check moves a retail.ini without it aside"),
        INT_KEY(kRetail, "GENERAL", 0, 0, "keep_day", "", false, 0, 36500, false, kCheck,
                "days of records kept; the check moves a retail.ini without it aside"),
        TEXT_KEY(kRetail, "GENERAL", 0, 0, "currency", KeyType::text, "", false, false, false,
                 "tallyra report", "currency of the sales on reports (the engine ignores it)"),
        TEXT_KEY(kRetail, "CAM%02d", 1, 32, "cam_name", KeyType::text, "", false, false, false,
                 kLoader, "name of the camera; the section's presence marks the camera configured"),
        INT_KEY(kRetail, "CAM%02d", 1, 16, "reg_fd_enable", "1", false, 0, 1, false, kLoader,
                "1 estimates age and gender of faces at this camera"),
        TEXT_KEY(kRetail, "CAM%02d", 1, 64, "orvo_signage", KeyType::text, "", true, false, false,
                 "signage webhook", "URL of the camera's signage webhook"),
        INT_KEY(kRetail, "GROUP-%d", 0, 31, "counting_exclude", "0", false, 0, 1, false, kLoader,
                "1 leaves faces of this group out of the visitor counts"),
        INT_KEY(kRetail, "GROUP-65535", 0, 0, "counting_exclude", "0", false, 0, 1, false, kLoader,
                "1 leaves faces the recogniser enrolled on its own out of the visitor counts"),
        INT_KEY(kRetail, "SIGNAGE-%02d", 1, 32, "enable", "0", true, 0, 1, false, kLoader,
                "1 drives the signage player of this slot"),
        INT_KEY(kRetail, "SIGNAGE-%02d", 1, 32, "port", "0", true, 0, 65535, false, kLoader,
                "TCP port of the signage player"),
        TEXT_KEY(kRetail, "SIGNAGE-%02d", 1, 32, "addr", KeyType::text, "", true, false, false,
                 kLoader, "host name or IPv4 address of the signage player"),
        INT_KEY(kRetail, "WELCOMEBOX-%02d", 1, 32, "enable", "0", true, 0, 1, false, kLoader,
                "1 drives the welcome box of this slot"),
        INT_KEY(kRetail, "WELCOMEBOX-%02d", 1, 32, "port", "0", true, 0, 65535, false, kLoader,
                "TCP port of the welcome box"),
        TEXT_KEY(kRetail, "WELCOMEBOX-%02d", 1, 32, "addr", KeyType::text, "", true, false, false,
                 kLoader, "host name or IPv4 address of the welcome box"),
        INT_KEY(kRetail, "WELCOMEBOX-%02d", 1, 32, "cam_idx", "slot number - 1", true, 0, 31, false,
                kLoader, "camera index (0-31) whose faces the box greets"),
        INT_KEY(kRetail, "WELCOMEBOX-%02d", 1, 32, "style_type", "1", false, kNoMin, kNoMax, false,
                kLoader, "display style of the box"),
        TEXT_KEY(kRetail, "WELCOMEBOX-%02d", 1, 32, "auth_code", KeyType::text, "", false, false,
                 false, kLoader, "access code of the box (never logged)"),
        INT_KEY(kRetail, "WELCOME-%02d", 1, 32, "pic_duration", "5", true, 0, 3600, false, kLoader,
                "seconds a greeting stays up, for camera index number - 1"),
        INT_KEY(kRetail, "WELCOME-%02d", 1, 32, "card_unknown", "-1", false, kNoMin, kNoMax, false,
                "welcome box", "face group greeted with the unknown-visitor card"),
        INT_KEY(kRetail, "WELCOME-%02d", 1, 32, "card_guest", "-1", false, kNoMin, kNoMax, false,
                "welcome box", "face group greeted with the guest card"),
        INT_KEY(kRetail, "WELCOME-%02d", 1, 32, "card_vip", "-1", false, kNoMin, kNoMax, false,
                "welcome box", "face group greeted with the VIP card"),
        INT_KEY(kRetail, "WELCOME-%02d", 1, 32, "card_unwelcome", "-1", false, kNoMin, kNoMax,
                false, "welcome box", "face group greeted with the unwelcome card"),
        INT_KEY(kRetail, "WELCOME-%02d", 1, 32, "card_employee", "-1", false, kNoMin, kNoMax, false,
                "welcome box", "face group greeted with the employee card"),
        TEXT_KEY(kRetail, "WELCOME-%02d", 1, 32, "card_unknown_text", KeyType::text, "", false,
                 false, false, "welcome box", "greeting text of the unknown-visitor card"),
        TEXT_KEY(kRetail, "WELCOME-%02d", 1, 32, "card_guest_text", KeyType::text, "", false, false,
                 false, "welcome box", "greeting text of the guest card"),
        TEXT_KEY(kRetail, "WELCOME-%02d", 1, 32, "card_vip_text", KeyType::text, "", false, false,
                 false, "welcome box", "greeting text of the VIP card"),
        TEXT_KEY(kRetail, "WELCOME-%02d", 1, 32, "card_unwelcome_text", KeyType::text, "", false,
                 false, false, "welcome box", "greeting text of the unwelcome card"),
        TEXT_KEY(kRetail, "WELCOME-%02d", 1, 32, "card_employee_text", KeyType::text, "", false,
                 false, false, "welcome box", "greeting text of the employee card"),
        INT_KEY(kRetail, "WELCOME-%02d", 1, 32, "picture", "0", false, 0, 2, false, "welcome box",
                "picture of a greeting: 0 none, 1 enrolment picture, 2 personal picture"),
        INT_KEY(kRetail, "WELCOME-%02d", 1, 32, "line1", "0", false, kNoMin, kNoMax, false,
                "welcome box", "what the first text line of a greeting shows"),
        INT_KEY(kRetail, "WELCOME-%02d", 1, 32, "line2", "0", false, kNoMin, kNoMax, false,
                "welcome box", "what the second text line of a greeting shows"),
        INT_KEY(kRetail, "PEOPLE_COUNTER", 0, 0, "count", "0", false, 0, 99999, false, kLoader,
                "number of PEOPLE_COUNTER-nn sections read"),
        INT_KEY(kRetail, "PEOPLE_COUNTER-%02d", 1, 99999, "type", "0", false, kNoMin, kNoMax, false,
                kLoader, "99 marks a virtual counter"),
        INT_KEY(kRetail, "PEOPLE_COUNTER-%02d", 1, 99999, "hid", "0", false, 0, kInt32Max, false,
                kLoader, "identity of the counter; 0 makes the loader draw one and save it"),
        TEXT_KEY(kRetail, "PEOPLE_COUNTER-%02d", 1, 99999, "name", KeyType::base64, "", false,
                 false, false, kLoader, "name of a virtual counter"),
        TEXT_KEY(kRetail, "PEOPLE_COUNTER-%02d", 1, 99999, "mac", KeyType::text, "", false, false,
                 false, kLoader, "address text of a virtual counter"),
        TEXT_KEY(kRetail, "PEOPLE_COUNTER-%02d", 1, 99999, "virtual_source", KeyType::int_list, "",
                 false, false, false, kLoader,
                 "hids of the counters a virtual counter adds up; a 0 ends the list"),
        INT_KEY(kRetail, "MASTER-CONN", 0, 0, "type", "0", true, 0, 3, false, kLoader,
                "role: 1 slave, 2 or 3 master, 0 standalone"),
        TEXT_KEY(kRetail, "MASTER-CONN", 0, 0, "addr", KeyType::text, "", true, false, false,
                 kLoader, "the master's host name or IPv4 address (slave)"),
        INT_KEY(kRetail, "MASTER-CONN", 0, 0, "port", "0", true, 0, 65535, false, kLoader,
                "the master's port (slave) or the port to listen on (master)"),
        TEXT_KEY(kRetail, "MASTER-CONN", 0, 0, "username", KeyType::text, "", true, false, true,
                 kLoader, "account on the master (slave) or the account slaves give (master)"),
        TEXT_KEY(kRetail, "MASTER-CONN", 0, 0, "password", KeyType::text, "", true, false, true,
                 kLoader, "password of that account (never logged)"),
        INT_KEY(kRetail, "MASTER-CONN", 0, 0, "backlog_objects", "0", false, 0, kInt32Max, false,
                kLoader,
                "slave: most objects sync.db keeps while they wait; 0 takes the default 10000"),
        INT_KEY(kRetail, "MASTER-CONN", 0, 0, "backlog_days", "0", false, 0, 36500, false, kLoader,
                "slave: oldest age in days of a waiting object; 0 takes the default 7"),
        INT_KEY(kRetail, "MASTER-CONN", 0, 0, "listen_backlog", "0", false, 0, 65535, false,
                kLoader,
                "master: connections the system holds before the server takes them; 0 takes the "
                "default 1024"),
        // ffc.ini
        INT_KEY(kFfc, "auto_enroll", 0, 0, "store", "0", false, 0, 1, false, kLoader,
                "1 marks faces of the group below as temporary registrations"),
        INT_KEY(kFfc, "auto_enroll", 0, 0, "group", "-100", false, kNoMin, kNoMax, false, kLoader,
                "face group (0-31) of the temporary registrations"),
        INT_KEY(kFfc, "auto_enroll", 0, 0, "life", "0", false, kNoMin, kNoMax, false, kLoader,
                "lifetime of those registrations, used by retention"),
    };
    return keys;
}

#undef INT_KEY
#undef TEXT_KEY

bool section_matches(const ConfigKey& k, const std::string& section) {
    const char* pct = strchr(k.section, '%');
    if (pct == nullptr) return strcasecmp(k.section, section.c_str()) == 0;
    size_t plen = static_cast<size_t>(pct - k.section);
    if (section.size() <= plen || strncasecmp(section.c_str(), k.section, plen) != 0) return false;
    const char* digits = section.c_str() + plen;
    if (!isdigit(static_cast<unsigned char>(*digits)) || strlen(digits) > 9) return false;
    long n = strtol(digits, nullptr, 10);
    if (n < k.first || n > k.last) return false;
    char buf[64];
    snprintf(buf, sizeof buf, k.section, static_cast<int>(n));
    return strcasecmp(buf, section.c_str()) == 0;
}

std::mutex& reads_mu() {
    static auto* m = new std::mutex;
    return *m;
}
std::vector<std::string>* g_reads = nullptr;

void note_read(const char* file, const std::string& section, const char* key) {
    std::lock_guard<std::mutex> lock(reads_mu());
    if (g_reads) g_reads->push_back(std::string(file) + "|" + section + "|" + key);
}

const char* type_text(const ConfigKey& k) {
    switch (k.type) {
        case KeyType::integer:
            return "integer";
        case KeyType::text:
            return "text";
        case KeyType::base64:
            return "Base64 text";
        case KeyType::int_list:
            return "integer list";
    }
    return "text";
}

std::string section_text(const ConfigKey& k) {
    const char* pct = strchr(k.section, '%');
    if (pct == nullptr) return std::string("`") + k.section + "`";
    char a[16], b[16];
    snprintf(a, sizeof a, pct, static_cast<int>(k.first));
    snprintf(b, sizeof b, pct, static_cast<int>(k.last));
    return "`" + std::string(k.section, pct) + a + "` to `" + std::string(k.section, pct) + b + "`";
}

}  // namespace

const std::vector<ConfigKey>& config_keys() {
    return table();
}

const ConfigKey* find_config_key(const std::string& file, const std::string& section,
                                 const std::string& key) {
    for (const ConfigKey& k : table())
        if (file == k.file && strcasecmp(k.key, key.c_str()) == 0 && section_matches(k, section))
            return &k;
    return nullptr;
}

bool known_config_section(const std::string& file, const std::string& section) {
    for (const ConfigKey& k : table())
        if (file == k.file && section_matches(k, section)) return true;
    return false;
}

std::string nearest_config_name(const std::string& file, const std::string& section,
                                const std::string& name) {
    std::vector<std::string> candidates;
    for (const ConfigKey& k : table()) {
        if (file != k.file) continue;
        if (section.empty()) {
            const char* pct = strchr(k.section, '%');
            if (pct == nullptr) {
                candidates.emplace_back(k.section);
            } else {
                // The numbered form closest in shape to the name: the same number.
                std::string prefix(k.section, pct);
                size_t digits = name.find_first_of("0123456789");
                long n = digits == std::string::npos ? k.first
                                                     : strtol(name.c_str() + digits, nullptr, 10);
                if (n < k.first || n > k.last) n = k.first;
                char buf[64];
                snprintf(buf, sizeof buf, k.section, static_cast<int>(n));
                candidates.emplace_back(buf);
            }
        } else if (section_matches(k, section)) {
            candidates.emplace_back(k.key);
        }
    }
    return nearest_name(name, candidates);
}

size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            size_t up = row[j];
            bool same = tolower(static_cast<unsigned char>(a[i - 1])) ==
                        tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::string nearest_name(const std::string& name, const std::vector<std::string>& candidates,
                         size_t max_edits) {
    std::string best;
    size_t best_d = max_edits + 1;
    for (const std::string& c : candidates) {
        size_t d = edit_distance(name, c);
        if (d < best_d) {
            best_d = d;
            best = c;
        }
    }
    return best;
}

int32_t read_key_int(const IniFile& ini, const char* file, const std::string& section,
                     const char* key, int32_t current) {
    note_read(file, section, key);
    const ConfigKey* k = find_config_key(file, section, key);
    if (k == nullptr) {
        log("read_key_int: %s [%s] %s is not in the key table", file, section.c_str(), key);
        return current;
    }
    int32_t def = k->keeps_current ? current : IniFile::parse_int(k->def, current);
    return ini.get_int(section.c_str(), key, def);
}

std::string read_key_text(const IniFile& ini, const char* file, const std::string& section,
                          const char* key, const std::string& current) {
    note_read(file, section, key);
    const ConfigKey* k = find_config_key(file, section, key);
    if (k == nullptr) {
        log("read_key_text: %s [%s] %s is not in the key table", file, section.c_str(), key);
        return current;
    }
    return ini.get(section.c_str(), key, k->keeps_current ? current : std::string(k->def));
}

void record_key_reads(std::vector<std::string>* sink) {
    std::lock_guard<std::mutex> lock(reads_mu());
    g_reads = sink;
}

std::string config_keys_markdown() {
    std::string out;
    const char* file = nullptr;
    for (const ConfigKey& k : table()) {
        if (file == nullptr || strcmp(file, k.file) != 0) {
            file = k.file;
            out += std::string(out.empty() ? "" : "\n") + "### " + file + "\n\n";
            out +=
                "| section | key | type | default | range | meaning | read by | live | "
                "enciphered |\n|---|---|---|---|---|---|---|---|---|\n";
        }
        std::string def = *k.def ? std::string("`") + k.def + "`" : std::string("empty");
        if (k.type == KeyType::integer && !*k.def) def = "none";
        if (k.keeps_current) def += ", else kept";
        std::string range = "—";
        if (k.min <= k.max) range = std::to_string(k.min) + " to " + std::to_string(k.max);
        out += "| " + section_text(k) + " | `" + k.key + "` | " + type_text(k) + " | " + def +
               " | " + range + " | " + k.meaning + " | " + k.reader + " | " +
               (k.live ? "yes" : "no") + " | " + (k.enciphered ? "yes" : "no") + " |\n";
    }
    return out;
}

}  // namespace tlx
