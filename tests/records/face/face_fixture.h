// Face-record test fixture: an open engine on a database in the test's
// application directory with a published configuration, record builders
// and a flush that waits until the writer has committed what was queued.
#pragma once

#include <ctime>
#include <string>

#include "core/config/config.h"
#include "support/support.h"
#include "tallyra.h"

namespace face_test {

constexpr const char* kLocal = "dev-local";

// Defaults of a loaded retail.ini for a store with age and gender on.
tlx::Config base_config();

// Opens the engine and publishes cfg.
void open_engine(const tlx::Config& cfg);
const std::string& db_path();

// A caller time with weekday, day of year and DST filled by the C library.
TlxTime at(int year, int mon1, int day, int hour, int min, int sec);
TlxTime today_at(int hour, int min, int sec);
// The local time seconds from now (negative: in the past).
TlxTime from_now(int seconds);
// "%04d-%02d-%02d" and "%04d-%02d-%02d %02d:%02d:%02d" of a caller time.
std::string date_text(const TlxTime& t);
std::string time_text(const TlxTime& t);

FaceRecordA face(const std::string& uuid, int group, int place, int cam, int age, int gender,
                 const TlxTime& t, const std::string& device = kLocal);
void set_text(char* field, size_t size, const std::string& text);

// Queues a sentinel record (SIGNAGE, its own uuid) and waits until its log
// row is visible, so everything queued before it has been committed.
void flush(const TlxTime& when = today_at(12, 0, 0));

std::string one(const std::string& sql);
int count(const std::string& sql);

}  // namespace face_test
