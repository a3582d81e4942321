// The non-template pieces of what the record kinds share.
#include "records/common/common.h"

#include <cstring>
#include <ctime>

namespace tlx {

// Size must be at least 1, since size - 1 would wrap at zero. A field of 8 takes at most 7 bytes
// of text; bytes after the terminator keep their old content.
void put_field(char* field, size_t size, const std::string& text) {
    std::string cut = utf8_cut(text, size - 1);
    memcpy(field, cut.data(), cut.size());
    field[cut.size()] = '\0';
}

void discard_snapshot(const std::string& path) {
    if (!path.empty()) delete_file(path);
}

bool refused_while_closed(const char* tag) {
    if (engine_is_open()) return false;
    log("%s: db not open", tag);
    return true;
}

int64_t utc_seconds(struct tm t) {
    return static_cast<int64_t>(mktime(&t));
}

void bump_change_counter(CppSQLite3DB& db) {
    db.cached("update last_updated_time set version = version +1").execDML();
}

}  // namespace tlx
