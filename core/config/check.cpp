// The line-by-line check of a configuration file against the key table, and
// the setter that writes one key (enciphering the keys stored enciphered)
// by replacing the file whole.
#include <strings.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <string>

#include "core/config/ini.h"
#include "core/config/keys.h"
#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "tallyra.h"

namespace tlx {

namespace {

// The device_id every directory made by older versions of `tallyra init`
// carried: two shops set up that way merge into one at their master.
const char kOldFixedDeviceId[] = "7a11a000-0000-4000-8000-000000000001";

std::string file_name_of(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool config_file_known(const std::string& name) {
    for (const ConfigKey& k : config_keys())
        if (name == k.file) return true;
    return false;
}

// An enciphered value is upper- or lower-case hex of whole cipher blocks.
bool looks_enciphered(const std::string& v) {
    if (v.empty() || v.size() % 32 != 0) return false;
    for (char c : v)
        if (!isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

struct Checker {
    TlxCheckCallback cb;
    void* ctx;
    int32_t problems = 0;

    void problem(int32_t line, const std::string& text) {
        ++problems;
        cb(TLX_CHECK_PROBLEM, line, text.c_str(), ctx);
    }
};

// Whether an integer key's value is a number as the reader takes it.
bool is_number(const std::string& v) {
    return IniFile::parse_int(v.c_str(), 1) == IniFile::parse_int(v.c_str(), 2);
}

void check_entry(Checker& c, const std::string& file, const IniLine& l,
                 std::map<std::string, int32_t>& seen) {
    const ConfigKey* k = find_config_key(file, l.section, l.key);
    const std::string where = "[" + l.section + "] " + l.key;
    if (k == nullptr) {
        std::string near = nearest_config_name(file, l.section, l.key);
        c.problem(l.number, "unknown key " + l.key + " in [" + l.section + "]" +
                                (near.empty() ? std::string(": the engine does not read it")
                                              : "; did you mean " + near + "?"));
        return;
    }
    std::string id = l.section + "|" + l.key;
    for (char& ch : id) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
    auto first = seen.find(id);
    if (first != seen.end() && strcasecmp(k->key, "name") != 0) {
        c.problem(l.number, where + " repeats line " + std::to_string(first->second) +
                                "; the engine reads the first");
        return;
    }
    seen.emplace(id, l.number);
    if (k->type == KeyType::integer && !l.value.empty()) {
        if (!is_number(l.value)) {
            c.problem(l.number, where + "=" + l.value + " is not a number" +
                                    (*k->def ? std::string("; the default ") + k->def + " is used"
                                             : std::string()));
            return;
        }
        int64_t v = IniFile::parse_int(l.value.c_str(), 0);
        if (k->min <= k->max && (v < k->min || v > k->max))
            c.problem(l.number, where + "=" + l.value + " is out of range (" +
                                    std::to_string(k->min) + " to " + std::to_string(k->max) + ")");
    }
    if (k->enciphered && !l.value.empty() && !looks_enciphered(l.value))
        c.problem(l.number, where +
                                " is not enciphered (the engine deciphers it at every load); "
                                "set it with: tallyra config set " +
                                l.section + " " + l.key + " -");
    if (strcasecmp(l.section.c_str(), "GENERAL") == 0 &&
        strcasecmp(l.key.c_str(), "device_id") == 0 &&
        strcasecmp(l.value.c_str(), kOldFixedDeviceId) == 0)
        c.problem(l.number, where +
                                " is the fixed id older versions of tallyra init wrote into "
                                "every directory: shops sharing it merge into one at their "
                                "master; give this one its own (any unique text, such as a "
                                "new UUID)");
}

}  // namespace

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_config_check(const char* ini_path, TlxCheckCallback cb, void* ctx,
                                 int32_t* problems) {
    if (problems) *problems = 0;
    if (ini_path == nullptr || cb == nullptr) return TLX_ERR_INVALID_ARG;
    std::string path = ini_path;
    std::string text;
    if (!read_regular_file(path, &text)) {
        log("tlx_config_check: cannot read %s", path.c_str());
        return TLX_ERR_FAILED;
    }
    const std::string file = file_name_of(path);
    Checker c{cb, ctx};
    if (!config_file_known(file)) {
        c.problem(0, file +
                         " is not a file the engine reads (retail.ini, TallyraData.ini or "
                         "ffc.ini)");
        if (problems) *problems = c.problems;
        return TLX_OK;
    }
    std::map<std::string, int32_t> seen;
    std::map<std::string, bool> sections_seen;
    bool section_known = true;
    for (const IniLine& l : scan_ini_lines(text)) {
        switch (l.kind) {
            case IniLine::unclosed_line:
                c.problem(l.number, "section [" + l.section + " does not close (a ] is missing)");
                section_known = known_config_section(file, l.section);
                break;
            case IniLine::section_line: {
                section_known = known_config_section(file, l.section);
                if (!section_known) {
                    std::string near = nearest_config_name(file, "", l.section);
                    c.problem(l.number,
                              "unknown section [" + l.section + "]" +
                                  (near.empty() ? std::string(": the engine reads nothing in it")
                                                : "; did you mean [" + near + "]?"));
                }
                break;
            }
            case IniLine::junk_line:
                c.problem(l.number, "not a key=value line, a [section] or a ; comment");
                break;
            case IniLine::entry_line:
                if (l.section.empty())
                    c.problem(l.number, "key " + l.key + " stands before any [section]");
                else if (section_known)
                    check_entry(c, file, l, seen);
                break;
            default:
                break;
        }
    }
    if (problems) *problems = c.problems;
    return TLX_OK;
}

TLX_API int32_t tlx_config_set(const char* ini_path, const char* section, const char* key,
                               const char* value) {
    if (ini_path == nullptr || section == nullptr || key == nullptr || value == nullptr)
        return TLX_ERR_INVALID_ARG;
    const std::string path = ini_path;
    const ConfigKey* k = find_config_key(file_name_of(path), section, key);
    if (k == nullptr) {
        log("tlx_config_set: [%s] %s is not a key the engine reads from %s", section, key,
            file_name_of(path).c_str());
        return TLX_ERR_INVALID_ARG;
    }
    std::string v = value;
    if (k->type == KeyType::integer) {
        if (!is_number(v)) {
            log("tlx_config_set: [%s] %s needs a number", section, key);
            return TLX_ERR_INVALID_ARG;
        }
        int64_t n = IniFile::parse_int(v.c_str(), 0);
        if (k->min <= k->max && (n < k->min || n > k->max)) {
            log("tlx_config_set: [%s] %s out of range", section, key);
            return TLX_ERR_INVALID_ARG;
        }
    }
    IniFile ini;
    if (file_exists(path) && !ini.load(path)) {
        log("tlx_config_set: cannot load %s", path.c_str());
        return TLX_ERR_FAILED;
    }
    // Protected values are written enciphered; the value itself is never logged.
    if (k->enciphered && !v.empty()) v = encipher_config_value(v);
    ini.set(section, key, v);
    if (!write_file_atomically(path, ini.text())) {
        log("tlx_config_set: cannot write %s", path.c_str());
        return TLX_ERR_FAILED;
    }
    log("tlx_config_set: [%s] %s set in %s", section, key, path.c_str());
    return TLX_OK;
}

}  // extern "C"
