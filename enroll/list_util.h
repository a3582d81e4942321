// Inside of enroll/: what the list calls share — the caller's handle as a
// connection, the paging bounds and copying database text into the
// caller's fixed fields.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/db/db.h"
#include "tallyra.h"

namespace tlx {

inline CppSQLite3DB* as_db(void* handle) {
    return static_cast<CppSQLite3DB*>(handle);
}

// The caller's paging values size SQL and allocations: negative becomes 0
// and a limit above TLX_LIST_LIMIT_MAX is cut to it.
inline int32_t clamp_offset(int32_t offset) {
    return offset < 0 ? 0 : offset;
}
inline int32_t clamp_limit(int32_t limit) {
    if (limit < 0) return 0;
    return limit > TLX_LIST_LIMIT_MAX ? TLX_LIST_LIMIT_MAX : limit;
}

// Text into a zero-filled field: at most size - 1 bytes (cut at a UTF-8
// character boundary) and NUL-terminated.
void put_text(char* field, size_t size, const std::string& text);
// The same, but the text may fill the whole field, unterminated.
void put_text_full(char* field, size_t size, const std::string& text);

// "%" + keyword + "%": the LIKE pattern of a substring search.
inline std::string like_pattern(const std::string& keyword) {
    return "%" + keyword + "%";
}

// Local time text "%04d-%02d-%02d %02d:%02d:%02d" of a UTC second.
std::string local_time_text(time_t t);

}  // namespace tlx
