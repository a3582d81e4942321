// What every record kind does alike between the caller and the writer:
// reading the caller's fixed-width text fields as UTF-8, writing UTF-8 back
// into a plug-in record's narrow field, handing a command to the writer's
// queue, and counting a change for readers that poll for new data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "tallyra.h"

namespace tlx {

// A caller's narrow (ANSI code page) or wide (UTF-16) fixed-width field as
// UTF-8, read up to its first NUL or its full width.
template <size_t N>
std::string field_utf8(const char (&field)[N]) {
    return ansi_to_utf8(bounded(field, N));
}
template <size_t N>
std::string field_utf8(const tlx_wchar (&field)[N]) {
    return utf16_to_utf8(bounded(field, N));
}

// Copies UTF-8 text into a narrow field of size bytes, cut at a character
// boundary and NUL-terminated.
void put_field(char* field, size_t size, const std::string& text);

// A picture the engine no longer needs (no stored row names it); a missing
// file is not an error.
void discard_snapshot(const std::string& path);

// True, with the line "<tag>: db not open", while the engine is closed: a
// record entry point then returns TLX_ERR_NOT_OPEN instead of queuing a
// record no writer would store.
bool refused_while_closed(const char* tag);

// UTC seconds of a local broken-down time (mktime of a copy, so the caller's
// fields stay as given).
int64_t utc_seconds(struct tm t);

// Offers the command to the writer's queue and returns the queue's answer.
// An accepted command belongs to the queue; a refused one (the queue has
// logged why) stays with the caller, whose pointer still holds it.
template <typename Command>
int32_t queue_command(std::unique_ptr<Command>& cmd, DbCommandKind kind) {
    DbCommand entry{cmd.get(), kind};
    int32_t rc = tlx_cmd_queue_insert(entry);
    if (rc == 0) cmd.release();
    return rc;
}

// Raises the change counter in last_updated_time; database errors propagate
// to the caller's handler.
void bump_change_counter(CppSQLite3DB& db);

}  // namespace tlx
