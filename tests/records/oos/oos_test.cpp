// Out-of-stock reports through the exported entry points: begin and end
// paired into one alarm counted in its begin period, the open-alarm rules,
// picture ownership, the recycle pass and the refusals.
#include "records/oos/oos.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "support/records.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::query_column;
using tlx_test::query_one;
using tlx_test::utc_of;
using tlx_test::wait_until;

namespace {

// Both record builders and the summary filter use this id, so it has to stay the same in all
// three.
const char* kDev = "dev-shelf";

// Passes weekday 0 whatever the date. The tests still expect 5 for Friday 15 March 2024, so the
// summaries must take the weekday from the date and not from the caller.
TlxTime at(int year, int month, int day, int hour, int min, int sec) {
    return tlx_test::caller_time(year, month, day, hour, min, sec, 0, -1);
}

// A picture the host wrote; its path is kept alive by the caller.
std::string picture(const std::string& name) {
    // The content is just a filler, because the tests look at whether the file exists and not at
    // what is in it.
    tlx_test::write_file("snap/" + name, "jpeg");
    return tlx_test::path("snap/" + name);
}

// The record borrows the characters of the caller's string, so that string must outlive the update
// call. A null snapshot means no picture and is stored as empty text.
OosRecordA change_a(int region, int is_begin, TlxTime t, const std::string* snapshot) {
    OosRecordA r;
    memset(&r, 0, sizeof r);
    strncpy(r.device_id, kDev, sizeof r.device_id - 1);
    r.cam_idx = 1;
    r.region_idx = region;
    r.is_begin = is_begin;
    r.snapshot = snapshot ? snapshot->c_str() : nullptr;
    r.time = t;
    return r;
}

// Keeps the 16-bit path next to the record that will point to it, so both live equally long.
struct ChangeW {
    OosRecordW rec;
    std::u16string snapshot;
};

// Leaves rec.snapshot null on purpose. A short string can hold its characters inside the object,
// so a pointer taken here could go stale when the struct is returned by move; the caller sets it
// once the struct is in its final place. The device id loop needs no bound because kDev is short.
ChangeW change_w(int region, int is_begin, TlxTime t, const std::string& snapshot) {
    ChangeW c;
    memset(&c.rec, 0, sizeof c.rec);
    for (size_t i = 0; kDev[i] != '\0'; ++i) c.rec.device_id[i] = kDev[i];
    c.rec.cam_idx = 1;
    c.rec.region_idx = region;
    c.rec.is_begin = is_begin;
    c.snapshot = tlx::utf8_to_utf16(snapshot);
    c.rec.time = t;
    return c;
}

// Opens a database per test and offers two readers, alarms() for the raw log and summary() for the
// sums built from it. Reports are stored by the writer thread, so both readers are used after
// flush().
class OosTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_ = tlx_test::path("DB/retail.db");
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
    }
    void TearDown() override { tlx_close_db(); }

    // Batches apply in order: once a marker alarm is in, all before it are.
    void flush() {
        // An alarm begin in a region the tests do not use and which is left open. It adds a log
        // row and one change counter step, but no test reads its region.
        OosRecordA marker = change_a(999, 1, at(2030, 1, 1, 0, 0, 0), nullptr);
        tlx_test::flush_with_marker([&] { return tlx_oos_record_updateA(&marker); }, db_,
                                    "select count(*) from OOS_ALARM_LOG where REGION_IDX = 999");
    }
    // Gives one text per alarm: begin, end or "open", seconds, first picture, second picture. The
    // ifnull calls are needed because joining a NULL in SQL makes the whole text NULL. An open
    // alarm has no end, so its seconds come out as 0 minus the begin timestamp.
    std::vector<std::string> alarms(int region) {
        return query_column(
            db_,
            "select LOCAL_TIME_BEGIN || '|' || ifnull(LOCAL_TIME_END, 'open') || '|' || "
            "(ifnull(UTC_TIMESTAMP_END, 0) - UTC_TIMESTAMP_BEGIN) || '|' || SNAPSHOT_PATH || "
            "'|' || SNAPSHOT_PATH2 from OOS_ALARM_LOG where REGION_IDX = " +
                std::to_string(region) + " order by UTC_TIMESTAMP_BEGIN");
    }
    // The table name and the key expression go into the SQL as they are, so one helper serves the
    // hour, day and month tables. The text ends in count and total seconds, as in
    // "2024-03-15|1,1800".
    std::vector<std::string> summary(const std::string& table, const std::string& keys,
                                     int region) {
        return query_column(
            db_, "select " + keys + " || '|' || sum_count || ',' || sum_alarm_sec " + "from " +
                     table + " where device_id = '" + kDev +
                     "' and region_idx = " + std::to_string(region) + " order by 1");
    }
    std::string db_;
};

// Sends a begin in the narrow form and its end in the wide form, so pairing works only if both
// give the same device, camera and region.
TEST_F(OosTest, BeginAndEndMakeOneAlarmCountedInItsBeginPeriod) {
    std::string p1 = picture("begin.jpg"), p2 = picture("end.jpg");
    OosRecordA begin = change_a(3, 1, at(2024, 3, 15, 10, 15, 0), &p1);
    // 10:15:00 to 10:17:30 is 150 seconds.
    ChangeW end = change_w(3, 0, at(2024, 3, 15, 10, 17, 30), p2);
    // Set here, after change_w has returned, because the pointer must refer to the string inside
    // this object.
    end.rec.snapshot = reinterpret_cast<const tlx_wchar*>(end.snapshot.c_str());
    ASSERT_EQ(tlx_oos_record_updateA(&begin), 0);
    ASSERT_EQ(tlx_oos_record_updateW(&end.rec), 0);
    // Across midnight: the whole 1800 seconds belong to the begin day and hour.
    OosRecordA late = change_a(4, 1, at(2024, 3, 15, 23, 50, 0), nullptr);
    // From 23:50 to 00:20 is 600 seconds before midnight and 1200 after; all 1800 go to the 15th
    // at hour 23, and the 16th gets no row.
    OosRecordA early = change_a(4, 0, at(2024, 3, 16, 0, 20, 0), nullptr);
    ASSERT_EQ(tlx_oos_record_updateA(&late), 0);
    ASSERT_EQ(tlx_oos_record_updateA(&early), 0);
    flush();

    // The begin picture and the end picture are kept in separate columns of the one row.
    EXPECT_EQ(alarms(3), (std::vector<std::string>{"2024-03-15 10:15:00|2024-03-15 10:17:30|150|" +
                                                   p1 + "|" + p2}));
    // The files must still be at the host's own paths after both reports are stored.
    EXPECT_TRUE(tlx::file_exists(p1));
    EXPECT_TRUE(tlx::file_exists(p2));
    // 2024-03-15 is a Friday (5).
    EXPECT_EQ(
        summary("summary_oos_alarm_hour", "date_time || ' ' || dim_hour || ' ' || dim_weekday", 3),
        (std::vector<std::string>{"2024-03-15 10 5|1,150"}));
    EXPECT_EQ(summary("summary_oos_alarm_day", "date_time || ' ' || dim_weekday", 3),
              (std::vector<std::string>{"2024-03-15 5|1,150"}));
    EXPECT_EQ(summary("summary_oos_alarm_month",
                      "dim_year || '-' || dim_month || ' q' || dim_quarter", 3),
              (std::vector<std::string>{"2024-3 q1|1,150"}));

    EXPECT_EQ(alarms(4),
              (std::vector<std::string>{"2024-03-15 23:50:00|2024-03-16 00:20:00|1800||"}));
    EXPECT_EQ(summary("summary_oos_alarm_hour", "date_time || ' ' || dim_hour", 4),
              (std::vector<std::string>{"2024-03-15 23|1,1800"}));
    EXPECT_EQ(summary("summary_oos_alarm_day", "date_time", 4),
              (std::vector<std::string>{"2024-03-15|1,1800"}));
    // One change counter step per executed report, the marker included.
    EXPECT_EQ(query_one(db_, "select version from last_updated_time"), "5");

    // The lookup also returns an alarm that is already closed, with both of its times filled in.
    tlx::LastOosRow last = tlx::tlx_query_last_oos_record(kDev, 1, 4);
    EXPECT_NE(last.row_id, 0);
    EXPECT_EQ(last.utc_end - last.utc_begin, 1800);
    EXPECT_EQ(last.local_begin.tm_hour, 23);
    EXPECT_EQ(last.local_end.tm_mday, 16);
    // A region without alarms is told by row_id 0; the lookup returns a row by value and no error
    // code.
    EXPECT_EQ(tlx::tlx_query_last_oos_record(kDev, 1, 77).row_id, 0);
}

// Covers reports that do not come as a neat pair. Regions 5, 6 and 7 hold one case group each, so
// their rows can be checked apart.
TEST_F(OosTest, UnpairedReportsAndPictureOwnership) {
    std::string older = picture("older.jpg"), newer = picture("newer.jpg");
    std::string closing = picture("closing.jpg"), stray = picture("stray.jpg");
    std::string odd = picture("odd.jpg");
    // Two begins and one end: only the newer alarm closes.
    OosRecordA b1 = change_a(5, 1, at(2024, 6, 1, 9, 0, 0), &older);
    // A begin while an alarm is still open starts a second row and leaves the first one open.
    OosRecordA b2 = change_a(5, 1, at(2024, 6, 1, 9, 10, 0), &newer);
    // Closes the alarm begun at 9:10, giving 120 seconds; measured from the 9:00 begin it would be
    // 720.
    OosRecordA e1 = change_a(5, 0, at(2024, 6, 1, 9, 12, 0), &closing);
    // An end without an alarm and an unknown is_begin store nothing; their
    // pictures stay with the host.
    OosRecordA lone_end = change_a(6, 0, at(2024, 6, 1, 9, 0, 0), &stray);
    // The value 2 is neither a begin nor an end, so it must not be taken as either.
    OosRecordA other = change_a(6, 2, at(2024, 6, 1, 9, 0, 0), &odd);
    // An end earlier than its begin adds the negative duration as it is.
    OosRecordA nb = change_a(7, 1, at(2024, 6, 1, 12, 0, 0), nullptr);
    // One minute before its begin, yet it still closes that alarm, with a duration of -60 seconds.
    OosRecordA ne = change_a(7, 0, at(2024, 6, 1, 11, 59, 0), nullptr);
    for (const OosRecordA* r : {&b1, &b2, &e1, &lone_end, &other, &nb, &ne})
        ASSERT_EQ(tlx_oos_record_updateA(r), 0);
    flush();

    // The older alarm prints minus its own begin timestamp as seconds, which is how alarms() shows
    // a row without an end.
    EXPECT_EQ(
        alarms(5),
        (std::vector<std::string>{
            "2024-06-01 09:00:00|open|" + std::to_string(-utc_of(b1.time)) + "|" + older + "|",
            "2024-06-01 09:10:00|2024-06-01 09:12:00|120|" + newer + "|" + closing}));
    // Two alarms began but the count is 1: an alarm enters the summaries when it is closed, not
    // when it begins.
    EXPECT_EQ(summary("summary_oos_alarm_day", "date_time", 5),
              (std::vector<std::string>{"2024-06-01|1,120"}));
    EXPECT_TRUE(alarms(6).empty());
    EXPECT_TRUE(summary("summary_oos_alarm_day", "date_time", 6).empty());
    EXPECT_EQ(summary("summary_oos_alarm_day", "date_time", 7),
              (std::vector<std::string>{"2024-06-01|1,-60"}));
    // Seven reports and the marker make 8, so the two that stored nothing in region 6 moved the
    // counter as well.
    EXPECT_EQ(query_one(db_, "select version from last_updated_time"), "8");
    for (const std::string& kept : {older, newer, closing, stray, odd})
        EXPECT_TRUE(tlx::file_exists(kept)) << kept;
}

// Two closed alarms ten days apart with a cutoff between them: the older must go with both its
// pictures, the newer must stay whole.
TEST_F(OosTest, RecycleRemovesOnlyOlderAlarmsAndTheirPictures) {
    std::string a1 = picture("a1.jpg"), a2 = picture("a2.jpg");
    std::string n1 = picture("n1.jpg"), n2 = picture("n2.jpg");
    TlxTime old_begin = at(2024, 1, 10, 8, 0, 0);
    TlxTime new_begin = at(2024, 1, 20, 8, 0, 0);
    OosRecordA r1 = change_a(8, 1, old_begin, &a1);
    OosRecordA r2 = change_a(8, 0, at(2024, 1, 10, 8, 5, 0), &a2);
    OosRecordA r3 = change_a(9, 1, new_begin, &n1);
    OosRecordA r4 = change_a(9, 0, at(2024, 1, 20, 8, 5, 0), &n2);
    for (const OosRecordA* r : {&r1, &r2, &r3, &r4}) ASSERT_EQ(tlx_oos_record_updateA(r), 0);
    flush();
    // Makes sure the old alarm was there, or the empty result after the pass would prove nothing.
    ASSERT_EQ(alarms(8).size(), 1u);

    LogCapture logs;
    // One hour before the newer alarm begins. The alarm of 10 January lies wholly before it, and
    // those of 20 January and the 2030 marker lie after it.
    int64_t cutoff = utc_of(new_begin) - 3600;
    // Called directly and not through the queue, so its effect can be checked as soon as it
    // returns.
    EXPECT_EQ(tlx::tlx_oos_recycle(cutoff), 0);
    EXPECT_TRUE(alarms(8).empty());
    EXPECT_EQ(alarms(9).size(), 1u);
    // Both the begin picture and the end picture of the removed row are deleted.
    EXPECT_FALSE(tlx::file_exists(a1));
    EXPECT_FALSE(tlx::file_exists(a2));
    EXPECT_TRUE(tlx::file_exists(n1));
    EXPECT_TRUE(tlx::file_exists(n2));
    EXPECT_TRUE(logs.contains("tlx_oos_recycle: unlink " + a1));
    EXPECT_TRUE(logs.contains("tlx_oos_recycle: Recycle data old than utc_timestamp(" +
                              std::to_string(cutoff) + ") success"));
    // Summaries are history: recycling leaves them.
    EXPECT_EQ(summary("summary_oos_alarm_day", "date_time", 8),
              (std::vector<std::string>{"2024-01-10|1,300"}));
}

// Forces the row deletion to fail and checks that the pass then leaves everything as it was, so no
// remaining row points to a deleted picture.
TEST_F(OosTest, FailedRecycleKeepsRowsAndPictures) {
    std::string a1 = picture("k1.jpg");
    OosRecordA r1 = change_a(8, 1, at(2024, 1, 10, 8, 0, 0), &a1);
    ASSERT_EQ(tlx_oos_record_updateA(&r1), 0);
    flush();
    // A trigger makes the row deletion fail inside the pass.
    query_column(db_,
                 "create trigger no_delete before delete on OOS_ALARM_LOG begin select "
                 "raise(abort, 'kept'); end");
    LogCapture logs;
    // A day later than the alarm, so the row is due for removal and the trigger alone keeps it.
    int64_t cutoff = utc_of(at(2024, 1, 11, 0, 0, 0));
    // The result is 0 in spite of the failure; the log line with "fail" tells the two outcomes
    // apart.
    EXPECT_EQ(tlx::tlx_oos_recycle(cutoff), 0);
    EXPECT_TRUE(logs.contains("tlx_oos_recycle: Recycle data old than utc_timestamp(" +
                              std::to_string(cutoff) + ") fail"));
    EXPECT_EQ(alarms(8).size(), 1u);
    EXPECT_TRUE(tlx::file_exists(a1));
    // The engine connection is usable afterwards: no transaction was left open.
    OosRecordA r2 = change_a(8, 0, at(2024, 1, 10, 8, 1, 0), nullptr);
    // The trigger blocks deletes only, so this end can still update the row that was kept.
    ASSERT_EQ(tlx_oos_record_updateA(&r2), 0);
    // Waits for the end itself instead of a marker: the write shows up here once the engine's
    // connection has committed it, and a timeout fails the test.
    ASSERT_TRUE(wait_until([&] {
        return query_one(db_,
                         "select count(*) from OOS_ALARM_LOG where REGION_IDX = 8 and "
                         "UTC_TIMESTAMP_END is not null") == "1";
    }));
}

// The refused report carries a picture, and a drop must not delete it, as the file still belongs
// to the host.
TEST_F(OosTest, QueueFullDropsTheReportButNotItsPicture) {
    LogCapture logs;
    std::string held = picture("held.jpg"), dropped = picture("dropped.jpg");
    tlx_pause_resume_db_write(1);
    OosRecordA first = change_a(10, 1, at(2024, 5, 6, 8, 0, 0), &held);
    ASSERT_EQ(tlx_oos_record_updateA(&first), 0);
    // The first report has to be out of the queue before the 501 fillers go in, or the last of
    // them would be refused instead of the one meant to be.
    ASSERT_TRUE(
        wait_until([&] { return logs.contains("tlx_db_thread_proc: PAUSE Database Write"); }));
    // The same begin is sent 501 times. Begins are not merged, so each makes its own row and
    // region 11 ends with 501 alarms, which shows that none of the queued reports was lost.
    OosRecordA filler = change_a(11, 1, at(2024, 5, 6, 8, 0, 0), nullptr);
    for (int i = 0; i < 501; ++i) ASSERT_EQ(tlx_oos_record_updateA(&filler), 0);
    ChangeW refused = change_w(12, 1, at(2024, 5, 6, 8, 0, 0), dropped);
    refused.rec.snapshot = reinterpret_cast<const tlx_wchar*>(refused.snapshot.c_str());
    // The caller still gets 0 for a dropped report.
    EXPECT_EQ(tlx_oos_record_updateW(&refused.rec), 0);
    EXPECT_TRUE(logs.contains("tlx_cmd_queue_insert: Over db cmd queue size(500)."));
    EXPECT_TRUE(tlx::file_exists(dropped));
    tlx_pause_resume_db_write(0);
    flush();
    EXPECT_EQ(alarms(10).size(), 1u);
    EXPECT_EQ(alarms(11).size(), 501u);
    // Region 12 belongs to the refused report alone, so an empty list proves that it was dropped
    // and not just delayed.
    EXPECT_TRUE(alarms(12).empty());
    EXPECT_TRUE(tlx::file_exists(held));
}

// Null is refused with 2 in both forms, before anything is queued.
TEST_F(OosTest, NullRecordsAreRefused) {
    EXPECT_EQ(tlx_oos_record_updateA(nullptr), 2);
    EXPECT_EQ(tlx_oos_record_updateW(nullptr), 2);
}

// Without the fixture no engine is open: the recycle pass returns 7, while the lookup, which has
// no error code, answers with row_id 0 as for an unknown region.
TEST(Oos, ClosedEngineAndDatabase) {
    EXPECT_EQ(tlx::tlx_oos_recycle(0), 7);
    EXPECT_EQ(tlx::tlx_query_last_oos_record(kDev, 1, 1).row_id, 0);

    // A report that reaches a closed database is not stored, and releasing
    // the command leaves its picture with the host.
    std::string pic = picture("closed.jpg");
    // This command is not put in the queue, so the test owns it and has to delete it itself.
    auto* cmd = new tlx::OosCommand;
    cmd->device_id = kDev;
    cmd->is_begin = 1;
    cmd->snapshot = pic;
    tlx::CppSQLite3DB closed;
    // Takes the handler from the engine's table by command kind, the same way in for any queued
    // OOS command, so the test runs the registered function and not a direct call. An empty entry
    // would make the call below throw, hence the check first.
    const tlx::CommandKindOps& ops = tlx::engine().kinds[tlx::DB_CMD_OOS];
    ASSERT_TRUE(static_cast<bool>(ops.execute));
    // The failed store returns 7 and must not touch the picture; the file is checked here and
    // again after the command is deleted.
    EXPECT_EQ(ops.execute(closed, cmd), 7);
    EXPECT_TRUE(tlx::file_exists(pic));
    delete cmd;  // what the writer's release does for this kind
    EXPECT_TRUE(tlx::file_exists(pic));
}

}  // namespace
