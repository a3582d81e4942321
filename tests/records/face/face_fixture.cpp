// Face-record test fixture.
#include "face_fixture.h"

#include <cstdio>
#include <cstring>

namespace face_test {

tlx::Config base_config() {
    tlx::Config cfg;
    cfg.device_id = kLocal;
    for (bool& on : cfg.age_gender_enable) on = true;
    return cfg;
}

const std::string& db_path() {
    static const std::string p = tlx_test::path("DB/retail.db");
    return p;
}

// ASSERT_EQ returns from this function alone, so when the database fails to open no configuration
// is published, but the calling test runs on. The configuration is published as a new shared copy,
// so the caller's cfg may go away afterwards.
void open_engine(const tlx::Config& cfg) {
    ASSERT_EQ(tlx_open_dbU8(db_path().c_str()), 0);
    tlx::publish_config(std::make_shared<tlx::Config>(cfg));
}

namespace {
TlxTime from_tm(const struct tm& t) {
    TlxTime o;
    o.tm_sec = t.tm_sec;
    o.tm_min = t.tm_min;
    o.tm_hour = t.tm_hour;
    o.tm_mday = t.tm_mday;
    o.tm_mon = t.tm_mon;
    o.tm_year = t.tm_year;
    o.tm_wday = t.tm_wday;
    o.tm_yday = t.tm_yday;
    o.tm_isdst = t.tm_isdst;
    return o;
}
}  // namespace

TlxTime at(int year, int mon1, int day, int hour, int min, int sec) {
    struct tm t;
    // The C library may have more fields in struct tm than the nine copied by from_tm; zeroing
    // leaves none undefined when mktime reads it.
    memset(&t, 0, sizeof t);
    // struct tm counts years from 1900 and months from 0: March 2024 is stored as 124 and 2.
    t.tm_year = year - 1900;
    t.tm_mon = mon1 - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    t.tm_isdst = -1;
    // Called for what it does to t: it works out weekday, day of year and DST (asked for by the
    // -1), and carries values over, so minute 75 becomes minute 15 of the next hour.
    mktime(&t);
    return from_tm(t);
}

TlxTime today_at(int hour, int min, int sec) {
    time_t now = time(nullptr);
    struct tm t;
    localtime_r(&now, &t);
    return at(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, hour, min, sec);
}

TlxTime from_now(int seconds) {
    time_t when = time(nullptr) + seconds;
    struct tm t;
    localtime_r(&when, &t);
    return from_tm(t);
}

std::string date_text(const TlxTime& t) {
    char buf[32];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
    return buf;
}

std::string time_text(const TlxTime& t) {
    char buf[48];
    snprintf(buf, sizeof buf, "%s %02d:%02d:%02d", date_text(t).c_str(), t.tm_hour, t.tm_min,
             t.tm_sec);
    return buf;
}

void set_text(char* field, size_t size, const std::string& text) {
    memset(field, 0, size);
    // At most size - 1 bytes are copied, so the last zero from the memset ends the text. The size
    // must be at least 1.
    memcpy(field, text.data(), text.size() < size ? text.size() : size - 1);
}

FaceRecordA face(const std::string& uuid, int group, int place, int cam, int age, int gender,
                 const TlxTime& t, const std::string& device) {
    FaceRecordA r;
    memset(&r, 0, sizeof r);
    set_text(r.device_id, sizeof r.device_id, device);
    set_text(r.face_uuid, sizeof r.face_uuid, uuid);
    r.face_id = 1;
    r.group = static_cast<uint16_t>(group);
    r.place = place;
    r.cam_idx = static_cast<uint16_t>(cam);
    r.age = static_cast<uint16_t>(age);
    r.gender = static_cast<uint16_t>(gender);
    r.confidence = 90;
    r.time = t;
    return r;
}

void flush(const TlxTime& when) {
    // The counter lives as long as the process, so each call waits for a uuid of its own and
    // cannot be satisfied by the row of an earlier flush.
    static int n = 0;
    std::string uuid = "sentinel-" + std::to_string(++n);
    FaceRecordA s = face(uuid, 7, TLX_FACE_PLACE_SIGNAGE, 9, 30, 1, when);
    ASSERT_EQ(tlx_face_record_updateU8(&s), 0);
    ASSERT_TRUE(tlx_test::wait_until(
        [&] {
            return count("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID = '" + uuid +
                         "'") == 1;
        },
        20000));
}

std::string one(const std::string& sql) {
    return tlx_test::query_one(db_path(), sql);
}

int count(const std::string& sql) {
    return std::stoi(one(sql));
}

}  // namespace face_test
