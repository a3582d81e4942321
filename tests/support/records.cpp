// Helpers the record-kind tests share.
#include "support/records.h"

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "support/support.h"

namespace tlx_test {

// Takes the calendar year and a month from 1 to 12 and stores them as struct tm does: 2024 and 3
// become 124 and 2.
TlxTime caller_time(int year, int mon, int mday, int hour, int min, int sec, int wday, int isdst) {
    TlxTime t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_wday = wday;
    t.tm_isdst = isdst;
    return t;
}

// Depends on the process time zone. The DST flag decides the clock hour that occurs twice in
// autumn: 02:30 with flag 1 is 3600 seconds before 02:30 with flag 0.
int64_t utc_of(const TlxTime& t) {
    struct tm c;
    std::memset(&c, 0, sizeof c);
    c.tm_year = t.tm_year;
    c.tm_mon = t.tm_mon;
    c.tm_mday = t.tm_mday;
    c.tm_hour = t.tm_hour;
    c.tm_min = t.tm_min;
    c.tm_sec = t.tm_sec;
    c.tm_isdst = t.tm_isdst;
    return static_cast<int64_t>(mktime(&c));
}

// A failed assertion returns from this helper only; the calling test goes on unless it checks for
// the failure.
void open_as(const std::string& db_path, const std::string& device_id) {
    auto cfg = std::make_shared<tlx::Config>();
    cfg->device_id = device_id;
    tlx::publish_config(cfg);
    ASSERT_EQ(tlx_open_dbU8(db_path.c_str()), 0);
}

bool writer_took_queue() {
    return wait_until([] {
        std::lock_guard<std::mutex> lock(tlx::engine().queue_lock);
        return tlx::engine().queue.empty();
    });
}

// marker_count_sql must answer "0" until the marker is stored, or the wait ends at once.
void flush_with_marker(const std::function<int32_t()>& queue_marker, const std::string& db_path,
                       const std::string& marker_count_sql) {
    ASSERT_TRUE(writer_took_queue());
    ASSERT_EQ(queue_marker(), 0);
    ASSERT_TRUE(wait_until([&] { return query_one(db_path, marker_count_sql) != "0"; }));
}

}  // namespace tlx_test
