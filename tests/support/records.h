// Helpers the record-kind tests share: caller times built field by field and
// their UTC seconds, wide caller fields, opening the engine as a given
// device, and waiting for the writer to take the queue.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "tallyra.h"

namespace tlx_test {

// A caller time with exactly these fields and the others zero. The engine
// takes the weekday and the DST flag as given, so every test states them.
TlxTime caller_time(int year, int mon, int mday, int hour, int min, int sec, int wday, int isdst);

// mktime of the time's date, clock and DST flag: the UTC seconds the engine
// stores for it.
int64_t utc_of(const TlxTime& t);

// Copies UTF-16 into a wide caller field, at most its width (a full field is
// left without a terminator).
template <size_t N>
void put_wide(tlx_wchar (&field)[N], const std::u16string& text) {
    std::memcpy(field, text.data(), std::min(N, text.size()) * sizeof(tlx_wchar));
}

// Publishes a configuration whose own device is device_id, then opens the
// engine on db_path.
void open_as(const std::string& db_path, const std::string& device_id);

// True once the writer has taken every queued command, so the next one
// finds room.
bool writer_took_queue();

// Batches apply in order, so once a marker is stored everything queued
// before it is: waits for room, queues the marker (its entry point must
// answer 0) and waits until marker_count_sql, run on db_path, is not "0".
void flush_with_marker(const std::function<int32_t()>& queue_marker, const std::string& db_path,
                       const std::string& marker_count_sql);

}  // namespace tlx_test
