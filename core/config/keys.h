// The table of every ini key the engine reads from retail.ini,
// TallyraData.ini and ffc.ini: section, key, type, default, range, meaning,
// whether the change monitor re-reads it and whether it is stored
// enciphered. The loader reads its keys through it, the checks and
// `tallyra config set` consult it, and docs/config.md is rendered from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/config/ini.h"

namespace tlx {

enum class KeyType {
    integer,
    text,
    base64,    // Base64 of UTF-8 text, decoded by the reader
    int_list,  // comma-separated integers
};

struct ConfigKey {
    const char* file;     // "retail.ini", "TallyraData.ini" or "ffc.ini"
    const char* section;  // a name, or a printf pattern with one %d (see first/last)
    int32_t first, last;  // section numbers of a pattern, inclusive
    const char* key;
    KeyType type;
    // The built-in value as text; a key marked keeps_current keeps the value
    // in force when the file lacks it (this is then the value at start).
    const char* def;
    bool keeps_current;
    int64_t min, max;     // range of an integer; min > max: none checked
    bool live;            // re-read by the change monitor within a second
    bool enciphered;      // stored with the configuration-value cipher
    const char* reader;   // which part of the system reads it
    const char* meaning;  // one sentence for the reference
};

// Every key, in the order of the reference.
const std::vector<ConfigKey>& config_keys();
// The entry of file's section and key (section names match patterns and
// case-insensitively, as the ini reader does); null when there is none.
const ConfigKey* find_config_key(const std::string& file, const std::string& section,
                                 const std::string& key);
// True when some entry of file has this section (a name or a pattern match).
bool known_config_section(const std::string& file, const std::string& section);
// The known name of file closest to name by edit distance ("" when nothing is
// within two edits); section is empty to look among section names.
std::string nearest_config_name(const std::string& file, const std::string& section,
                                const std::string& name);
// The reference table of docs/config.md, as Markdown.
std::string config_keys_markdown();

// Levenshtein distance of two texts, ASCII letters compared case-blind.
size_t edit_distance(const std::string& a, const std::string& b);
// The closest candidate within max_edits, or "" when none is.
std::string nearest_name(const std::string& name, const std::vector<std::string>& candidates,
                         size_t max_edits = 2);

// The loader's reads: the value of the key, or its default when the file
// lacks it or (for integers) it is not a number; current is the value in
// force, used for keys that keep it. A key missing from the table is a
// programming error: it is logged and current is returned.
int32_t read_key_int(const IniFile& ini, const char* file, const std::string& section,
                     const char* key, int32_t current);
std::string read_key_text(const IniFile& ini, const char* file, const std::string& section,
                          const char* key, const std::string& current);

// For the test that keeps the table and the loader together: when set, every
// read above records "file|section|key" here.
void record_key_reads(std::vector<std::string>* sink);

}  // namespace tlx
