// System log through the exported entry points and the internal entry:
// the generic columns each category fills, camera status reaching the
// plug-in dispatch, the retention cut and the refusals.
#include "records/syslog/syslog.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/plugins/plugins.h"
#include "core/util/util.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::query_column;
using tlx_test::query_one;
using tlx_test::wait_until;

namespace {

// Takes the calendar year and a month counted from 1 and stores them the way struct tm does: 2023
// and 3 become tm_year 123 and tm_mon 2. The memset leaves the fields not set here at zero.
TlxTime at(int year, int mon, int mday, int hour, int min, int sec) {
    TlxTime t;
    std::memset(&t, 0, sizeof t);
    t.tm_year = year - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = mday;
    t.tm_hour = hour;
    t.tm_min = min;
    t.tm_sec = sec;
    return t;
}

// Copies the fields one by one and lets mktime read them as local time, so the result depends on
// the time zone of the process. The zeroed tm_isdst tells mktime that standard time is in force.
long long utc_of(const TlxTime& t) {
    struct tm c;
    std::memset(&c, 0, sizeof c);
    c.tm_year = t.tm_year;
    c.tm_mon = t.tm_mon;
    c.tm_mday = t.tm_mday;
    c.tm_hour = t.tm_hour;
    c.tm_min = t.tm_min;
    c.tm_sec = t.tm_sec;
    return static_cast<long long>(mktime(&c));
}

// The record is cleared first, so a detail member that a test does not set reads as zero or as an
// empty text. The clearing also supplies the NUL after "dev-l". Tests that compare rows in order
// pass a different sec for each record.
SysLogRecordA record_a(int category, int event_id, int sec) {
    SysLogRecordA r;
    std::memset(&r, 0, sizeof r);
    std::strncpy(r.device_id, "dev-l", sizeof r.device_id);
    r.time = at(2023, 3, 1, 12, 0, sec);
    r.category = category;
    r.event_id = event_id;
    return r;
}

// Copies at most N units and writes no terminator. A shorter text ends at the zeros left by the
// caller's memset; a text of N units or more fills the field with no NUL at all.
template <size_t N>
void copy_w(tlx_wchar (&field)[N], const std::u16string& text) {
    std::memcpy(field, text.data(), std::min(N, text.size()) * sizeof(tlx_wchar));
}

using StatusCall = std::tuple<int32_t, int32_t, std::string>;

class SysLog : public ::testing::Test {
  protected:
    void SetUp() override {
        auto cfg = std::make_shared<tlx::Config>();
        cfg->device_id = "dev-l";
        tlx::publish_config(cfg);
        // The lock is needed because the call may come from a thread other than the one running
        // the test. The ip text is copied into the tuple's std::string, so the pointer is not
        // kept.
        tlx::set_camera_status_observer([this](int32_t status, int32_t idx, const char* ip) {
            std::lock_guard<std::mutex> lock(mu_);
            calls_.emplace_back(status, idx, ip);
        });
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    }
    void TearDown() override {
        // Writing is resumed first, so a test that stopped at a failed assertion while paused does
        // not close the database in that state. The observer captures the fixture and has to go
        // before the fixture does.
        tlx_pause_resume_db_write(0);
        tlx_close_db();
        tlx::set_camera_status_observer(nullptr);
    }
    std::vector<StatusCall> calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }
    std::vector<std::string> rows(const std::string& sql) { return query_column(db_, sql); }
    std::string one(const std::string& sql) { return query_one(db_, sql); }
    // An update call can return before its row is written, so tests poll until the row count of
    // the whole table is exactly the expected number.
    bool logged(int events) {
        return wait_until(
            [&] { return one("select count(*) from SYS_LOG") == std::to_string(events); });
    }

    std::string db_ = tlx_test::path("retail.db");
    std::mutex mu_;
    std::vector<StatusCall> calls_;
};

// In SQLite, joining with || gives NULL as soon as one operand is NULL, so a matching text also
// proves that all ten columns hold a value.
const char kColumns[] =
    "select CATEGORY || '|' || EVENT_ID || '|' || USERNAME || '|' || OBJ_IDX || '|' || IP || "
    "'|' || INT_VAL1 || '|' || INT_VAL2 || '|' || STR_VAL1 || '|' || STR_VAL2 || '|' || "
    "META_DATA from SYS_LOG order by TIMESTAMP";

TEST_F(SysLog, EachCategoryFillsItsColumns) {
    SysLogRecordA online = record_a(200, 201, 1);
    online.detail.camera.idx = 3;
    std::strcpy(online.detail.camera.ip, "10.0.0.3");
    SysLogRecordA offline = online;
    offline.event_id = 202;
    offline.time.tm_sec = 2;
    SysLogRecordA other_camera_event = online;
    other_camera_event.event_id = 203;
    other_camera_event.time.tm_sec = 3;

    SysLogRecordA io = record_a(300, 301, 4);
    io.detail.io_module.idx = 2;
    std::strcpy(io.detail.io_module.ip, "10.0.0.9");
    io.detail.io_module.pin = 7;

    SysLogRecordA login = record_a(400, 401, 5);
    login.detail.auth.login_from = 2;
    std::strcpy(login.detail.auth.ip, "192.168.1.5");
    std::strcpy(login.detail.auth.username, "caf\xc3\xa9");  // UTF-8 is the ANSI code page here

    // Another category: its detail bytes are not looked at.
    SysLogRecordA other = record_a(700, 701, 8);
    std::memset(&other.detail, 'x', sizeof other.detail);

    for (const SysLogRecordA* r : {&online, &offline, &other_camera_event, &io, &login})
        ASSERT_EQ(tlx_sys_log_updateA(r), 0);

    // Wide variant with non-ASCII texts, and a field filled to its width.
    SysLogRecordW texts;
    std::memset(&texts, 0, sizeof texts);
    copy_w(texts.device_id, u"dev-l");
    texts.time = at(2023, 3, 1, 12, 0, 6);
    texts.category = 500;
    texts.event_id = 501;
    copy_w(texts.detail.texts.text1, u"Box \u00c5");
    copy_w(texts.detail.texts.text2, std::u16string(200, u'\u4e2d'));  // cut to 128 units
    ASSERT_EQ(tlx_sys_log_updateW(&texts), 0);

    SysLogRecordW wide_login;
    std::memset(&wide_login, 0, sizeof wide_login);
    copy_w(wide_login.device_id, u"dev-l");
    wide_login.time = at(2023, 3, 1, 12, 0, 7);
    wide_login.category = 400;
    wide_login.event_id = 402;
    wide_login.detail.auth.login_from = 1;
    copy_w(wide_login.detail.auth.ip, u"::1");
    copy_w(wide_login.detail.auth.username, u"J\u00fcrgen");
    ASSERT_EQ(tlx_sys_log_updateW(&wide_login), 0);
    ASSERT_EQ(tlx_sys_log_updateA(&other), 0);
    ASSERT_TRUE(logged(8));

    std::string text2;
    // U+4E2D takes three bytes in UTF-8, so the 128 units that fit become 384 bytes. The filled
    // field has no NUL, so the conversion has to stop at the field width.
    for (int i = 0; i < 128; ++i) text2 += "\xe4\xb8\xad";
    EXPECT_EQ(rows(kColumns), (std::vector<std::string>{
                                  "200|201||3|10.0.0.3|0|0|||",
                                  "200|202||3|10.0.0.3|0|0|||",
                                  "200|203||3|10.0.0.3|0|0|||",
                                  "300|301||2|10.0.0.9|7|0|||",
                                  "400|401|caf\xc3\xa9|0|192.168.1.5|2|0|||",
                                  "500|501||0|Box \xc3\x85|0|0|" + text2 + "||",
                                  "400|402|J\xc3\xbcrgen|0|::1|1|0|||",
                                  "700|701||0||0|0|||",
                              }));
    EXPECT_EQ(one("select DEVICE_ID || '|' || TIMESTAMP || '|' || LOCAL_TIME from SYS_LOG order "
                  "by TIMESTAMP limit 1"),
              "dev-l|" + std::to_string(utc_of(online.time)) + "|2023-03-01 12:00:01");
    // Only the online and offline camera events reach the plug-ins.
    EXPECT_EQ(calls(), (std::vector<StatusCall>{{1, 3, "10.0.0.3"}, {0, 3, "10.0.0.3"}}));
    // System log events leave the change counter alone.
    EXPECT_EQ(one("select version from last_updated_time"), "0");
}

TEST_F(SysLog, OtherSubsystemsQueueReadyEvents) {
    auto cmd = std::make_unique<tlx::SysLogCommand>();
    cmd->device_id = "dev-l";
    cmd->time.tm_year = 123;
    cmd->time.tm_mday = 1;
    cmd->category = 500;
    cmd->event_id = 502;
    // text1 lands in the IP column and text2 in STR_VAL1, the same places the two texts of the
    // category 500 record take in the test above.
    cmd->text1 = "wiegand-1";
    cmd->text2 = "unreachable";
    ASSERT_EQ(tlx::sys_log_submit(std::move(cmd)), 0);
    ASSERT_TRUE(logged(1));
    EXPECT_EQ(rows(kColumns), std::vector<std::string>{"500|502||0|wiegand-1|0|0|unreachable||"});
}

TEST_F(SysLog, RecycleRemovesOnlyRowsBelowTheCutoff) {
    SysLogRecordA a = record_a(700, 1, 10), b = record_a(700, 2, 20), c = record_a(700, 3, 30);
    for (const SysLogRecordA* r : {&a, &b, &c}) ASSERT_EQ(tlx_sys_log_updateA(r), 0);
    ASSERT_TRUE(logged(3));
    LogCapture log;
    // The cutoff is exactly the time of b, and b stays: of the rows at seconds 10, 20 and 30, just
    // the one at 10 goes. All three had to be written before this call, or a late row would escape
    // the cut.
    EXPECT_EQ(tlx::tlx_sys_log_recycle(utc_of(b.time)), 0);
    EXPECT_EQ(rows("select EVENT_ID from SYS_LOG order by 1"),
              (std::vector<std::string>{"2", "3"}));
    EXPECT_TRUE(log.contains("tlx_sys_log_recycle: Recycle data old than utc_timestamp(" +
                             std::to_string(utc_of(b.time)) + ") success"));
}

TEST_F(SysLog, RefusalsAndAClosedDatabase) {
    EXPECT_EQ(tlx_sys_log_updateA(nullptr), 2);
    EXPECT_EQ(tlx_sys_log_updateW(nullptr), 2);

    // A full queue drops the event; the caller still sees 0, the internal
    // entry sees 9.
    LogCapture log;
    tlx_pause_resume_db_write(1);
    SysLogRecordA filler = record_a(700, 1, 0);
    // With writing paused the queue cannot drain, so it fills until the log names the limit of
    // 500. The bound of 2000 ends the loop if that message never comes.
    for (int i = 0; i < 2000 && !log.contains("tlx_cmd_queue_insert: Over db cmd queue size(500).");
         ++i)
        ASSERT_EQ(tlx_sys_log_updateA(&filler), 0);
    ASSERT_TRUE(log.contains("tlx_cmd_queue_insert: Over db cmd queue size(500)."));
    EXPECT_EQ(tlx_sys_log_updateA(&filler), 0);
    EXPECT_EQ(tlx::sys_log_submit(std::make_unique<tlx::SysLogCommand>()), 9);
    tlx_pause_resume_db_write(0);

    // A camera event executed on a closed connection: no row, no plug-in call.
    tlx::CppSQLite3DB closed;
    tlx::SysLogCommand online;
    online.category = 200;
    online.event_id = 201;
    // Runs the write step directly, past the queue, on a connection that was never opened. The
    // empty call list shows that a failed write also stops the status report.
    EXPECT_EQ(tlx::tlx_sys_log_update8(closed, online), 7);
    EXPECT_TRUE(calls().empty());

    tlx_close_db();
    EXPECT_EQ(tlx::tlx_sys_log_recycle(0), 7);
}

}  // namespace
