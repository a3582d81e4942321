// People counting: summaries per installation, camera and counter, counter
// names, virtual counters, the synchronous entry point beside the writer,
// and the statuses of null records, a closed engine and a full queue.
#include "records/people/people.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "support/records.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::put_wide;
using tlx_test::query_column;
using tlx_test::query_one;
using tlx_test::wait_until;

namespace {

// Drives the people counting calls against a database file and reads the summary and name tables
// back with SQL. Each fixture test opens the engine, publishes a configuration with a fixed device
// id and three virtual counters, and sends records through the queue or straight through a
// connection. Queued records are stored later by the writer thread, so those tests poll a total
// and often use a sentinel reading to prove that nothing earlier is still pending. The last test
// needs no engine and checks how a command becomes a plugin record.
const char* const kOwn = "own-device";

// Builds a caller time with second 0, the month as 1 to 12 and the year in full. The weekday, 0
// for Sunday, is passed by hand and ends up in dim_weekday, so it must fit the date wherever an
// expected row shows it.
TlxTime at(int year, int mon, int mday, int hour, int min, int wday) {
    return tlx_test::caller_time(year, mon, mday, hour, min, 0, wday, -1);
}

PeopleCountRecordA rec(const char* device, int cam, const char* counter, const char* name, int hid,
                       int in, int out, const TlxTime& t) {
    PeopleCountRecordA r;
    memset(&r, 0, sizeof r);
    snprintf(r.device_id, sizeof r.device_id, "%s", device);
    snprintf(r.counter_device_id, sizeof r.counter_device_id, "%s", counter);
    snprintf(r.counter_device_name, sizeof r.counter_device_name, "%s", name);
    r.cam_idx = cam;
    r.hid = hid;
    r.count_in = in;
    r.count_out = out;
    r.time = t;
    return r;
}

// Fixture for the tests that need an engine. Tests call open() themselves, so they can close and
// reopen, even on another path; the query helpers follow db_ and read whichever database was
// chosen last.
class PeopleTest : public ::testing::Test {
  protected:
    void TearDown() override { tlx_close_db(); }

    // Publishes the configuration after open, so it holds whatever the
    // loader read at open: own device id and the virtual counters.
    void open() {
        ASSERT_EQ(tlx_open_dbU8(db_.c_str()), 0);
        configure();
    }
    static void configure() {
        // Works on a copy of the current configuration, so everything the loader read stays in
        // force except the two fields set here.
        auto cfg = std::make_shared<tlx::Config>(*tlx::config());
        cfg->device_id = kOwn;
        // Counter 5000 adds up sources 101 and 102. Counter 6000 names 5000 as its source and
        // shows whether a derived reading is derived from again. Counter 7000 lists 102 twice, so
        // one reading of 5 there has to give 10.
        cfg->virtual_counters = {
            {5000, "All doors", "00:11", {101, 102}},
            {6000, "Fed by a virtual one", "", {5000}},
            {7000, "Twice", "", {102, 102}},
        };
        tlx::publish_config(cfg);
    }

    std::vector<std::string> rows(const std::string& table, const std::string& cols,
                                  const std::string& counter) {
        // Callers join their columns into one text, so order by 1 sorts whole rows as text: dev-b
        // comes before own-device, then camera, then date.
        return query_column(db_, "select " + cols + " from " + table +
                                     " where counter_device_id = '" + counter + "' order by 1");
    }
    std::vector<std::string> hour_rows(const std::string& counter) {
        return rows(
            "summary_people_counter_hour",
            "device_id||'|'||cam_idx||'|'||date_time||'|'||dim_hour||'|'||dim_weekday||'|'||"
            "sum_in||'|'||sum_out",
            counter);
    }
    std::vector<std::string> day_rows(const std::string& counter) {
        return rows("summary_people_counter_day",
                    "device_id||'|'||cam_idx||'|'||date_time||'|'||dim_weekday||'|'||sum_in||'|'||"
                    "sum_out",
                    counter);
    }
    std::vector<std::string> month_rows(const std::string& counter) {
        return rows(
            "summary_people_counter_month",
            "device_id||'|'||cam_idx||'|'||dim_year||'|'||dim_month||'|'||dim_quarter||'|'||"
            "sum_in||'|'||sum_out",
            counter);
    }
    // Sums the day table over all devices, cameras and days of one counter. Without rows, coalesce
    // gives 0 instead of null, so "0" shows that a counter received nothing.
    std::string total_in(const std::string& counter) {
        return query_one(db_,
                         "select coalesce(sum(sum_in), 0) from summary_people_counter_day where "
                         "counter_device_id = '" +
                             counter + "'");
    }
    std::string name_of(const std::string& counter) {
        return query_one(
            db_, "select DEVICE_NAME from COUNTER_DEVICE_INFO where DEVICE_ID = '" + counter + "'");
    }
    // Queues a reading of its own counter and waits until it is stored: every
    // command queued before it has been executed by then.
    void flush(int n) {
        // Each call on the same database needs a fresh n: the wait is for a total of exactly 1,
        // and a second reading under the same id would make it 2. With hid 0 the sentinel feeds no
        // virtual counter, but it adds one skip line to the log.
        std::string id = "sentinel-" + std::to_string(n);
        PeopleCountRecordA r = rec(kOwn, 9, id.c_str(), "s", 0, 1, 0, at(2024, 1, 1, 0, 0, 1));
        tlx_people_count_record_updateA(&r);
        ASSERT_TRUE(wait_until([&] { return total_in(id) == "1"; }));
    }

    std::string db_ = tlx_test::path("DB/retail.db");
};

TEST_F(PeopleTest, CountsRollUpPerDeviceCameraAndCounter) {
    open();
    std::string before = query_one(db_, "select version from last_updated_time");
    const TlxTime mar31_1015 = at(2024, 3, 31, 10, 15, 0);
    const TlxTime mar31_1040 = at(2024, 3, 31, 10, 40, 0);
    const TlxTime mar31_1105 = at(2024, 3, 31, 11, 5, 0);
    const TlxTime apr1_0900 = at(2024, 4, 1, 9, 0, 1);
    const PeopleCountRecordA records[] = {
        rec(kOwn, 1, "C1", "Door", 0, 3, 1, mar31_1015),
        rec(kOwn, 1, "C1", "Door", 0, 2, 0, mar31_1040),
        rec(kOwn, 1, "C1", "Door", 0, 1, 1, mar31_1105),
        rec(kOwn, 2, "C1", "Door", 0, 4, 4, mar31_1015),
        rec("dev-b", 1, "C1", "Door", 0, 10, 0, mar31_1015),
        rec(kOwn, 1, "C2", "Exit", 0, 1, -2, mar31_1015),  // counts are added as given
        rec(kOwn, 1, "C1", "Door", 0, 7, 0, apr1_0900),
    };
    for (const auto& r : records) EXPECT_EQ(tlx_people_count_record_updateA(&r), 0);
    // C1 gets 3 + 2 + 1 + 4 + 10 + 7 = 27 over both devices, both cameras and both days; C2 gets
    // 1. Together they tell that all seven readings have arrived.
    ASSERT_TRUE(wait_until([&] { return total_in("C1") == "27" && total_in("C2") == "1"; }));

    // The readings at 10:15 and 10:40 share one hour row of own-device camera 1: in 3 + 2 = 5, out
    // 1 + 0 = 1. Camera 2 and dev-b keep rows of their own.
    EXPECT_EQ(hour_rows("C1"), (std::vector<std::string>{
                                   "dev-b|1|2024-03-31|10|0|10|0",
                                   "own-device|1|2024-03-31|10|0|5|1",
                                   "own-device|1|2024-03-31|11|0|1|1",
                                   "own-device|1|2024-04-01|9|1|7|0",
                                   "own-device|2|2024-03-31|10|0|4|4",
                               }));
    EXPECT_EQ(day_rows("C1"), (std::vector<std::string>{
                                  "dev-b|1|2024-03-31|0|10|0",
                                  "own-device|1|2024-03-31|0|6|2",
                                  "own-device|1|2024-04-01|1|7|0",
                                  "own-device|2|2024-03-31|0|4|4",
                              }));
    // March falls in quarter 1 and April in quarter 2, so readings one day apart land in different
    // month rows.
    EXPECT_EQ(month_rows("C1"), (std::vector<std::string>{
                                    "dev-b|1|2024|3|1|10|0",
                                    "own-device|1|2024|3|1|6|2",
                                    "own-device|1|2024|4|2|7|0",
                                    "own-device|2|2024|3|1|4|4",
                                }));
    EXPECT_EQ(hour_rows("C2"), (std::vector<std::string>{"own-device|1|2024-03-31|10|0|1|-2"}));
    EXPECT_EQ(month_rows("C2"), (std::vector<std::string>{"own-device|1|2024|3|1|1|-2"}));
    // The version rises by one for each reading, not for each batch or each table written.
    EXPECT_EQ(std::stoi(query_one(db_, "select version from last_updated_time")),
              std::stoi(before) + 7);
}

TEST_F(PeopleTest, WideRecordTextsAreStoredAsUtf8) {
    open();
    PeopleCountRecordW w;
    memset(&w, 0, sizeof w);
    put_wide(w.device_id, u"own-device");
    put_wide(w.counter_device_id, u"Z\u00e9");
    put_wide(w.counter_device_name, u"Entr\u00e9e \u5317");
    w.cam_idx = 3;
    w.count_in = 2;
    w.count_out = 1;
    w.time = at(2024, 5, 6, 8, 0, 1);
    EXPECT_EQ(tlx_people_count_record_updateW(&w), 0);
    ASSERT_TRUE(wait_until([&] { return total_in("Z\u00e9") == "2"; }));
    EXPECT_EQ(hour_rows("Z\u00e9"), (std::vector<std::string>{"own-device|3|2024-05-06|8|1|2|1"}));
    EXPECT_EQ(name_of("Z\u00e9"), "Entr\u00e9e \u5317");
}

TEST_F(PeopleTest, NameChangeRewritesTheNameRowAndTheSameNameWritesNothing) {
    open();
    const TlxTime t = at(2024, 3, 31, 10, 15, 0);
    PeopleCountRecordA door = rec(kOwn, 1, "C1", "Door", 0, 1, 0, t);
    tlx_people_count_record_updateA(&door);
    flush(1);
    EXPECT_EQ(name_of("C1"), "Door");

    // The row is changed behind the engine's back: the same name again must
    // not write it, so the changed value stays.
    query_column(db_,
                 "update COUNTER_DEVICE_INFO set DEVICE_NAME = 'edited' where DEVICE_ID = 'C1'");
    tlx_people_count_record_updateA(&door);
    flush(2);
    EXPECT_EQ(name_of("C1"), "edited");

    PeopleCountRecordA renamed = rec(kOwn, 1, "C1", "Front door", 0, 1, 0, t);
    tlx_people_count_record_updateA(&renamed);
    flush(3);
    EXPECT_EQ(name_of("C1"), "Front door");
    // A rename replaces the name in the existing row; a second row for C1 would make this 2.
    EXPECT_EQ(query_one(db_, "select count(*) from COUNTER_DEVICE_INFO where DEVICE_ID = 'C1'"),
              "1");
    EXPECT_EQ(total_in("C1"), "3");
}

// The remembered names belong to the database they were written to: after a
// reopen on another database the first reading writes its name row there.
TEST_F(PeopleTest, NameRowIsWrittenAgainAfterReopenOnAnotherDatabase) {
    open();
    PeopleCountRecordA door = rec(kOwn, 1, "C1", "Door", 0, 1, 0, at(2024, 3, 31, 10, 15, 0));
    tlx_people_count_record_updateA(&door);
    flush(1);
    ASSERT_EQ(tlx_close_db(), 0);

    // From here on the helpers query the second file. The record sent next is unchanged, so a name
    // remembered across the close would leave this database without its name row.
    db_ = tlx_test::path("DB2/retail.db");
    open();
    tlx_people_count_record_updateA(&door);
    flush(2);
    EXPECT_EQ(name_of("C1"), "Door");
}

TEST_F(PeopleTest, VirtualCounterReceivesTheCountsOfItsSources) {
    open();
    LogCapture logs;
    const TlxTime t = at(2024, 3, 31, 10, 15, 0);
    // Hid 103 is listed by no virtual counter, and hid 0 is skipped outright. Their large counts,
    // 50 and 60, would stand out in a total that should be 3.
    PeopleCountRecordA unknown = rec(kOwn, 4, "C3", "Side", 103, 50, 50, t);
    PeopleCountRecordA no_hid = rec(kOwn, 4, "C4", "Back", 0, 60, 60, t);
    PeopleCountRecordA a = rec(kOwn, 4, "C1", "Door", 101, 3, 1, t);
    tlx_people_count_record_updateA(&unknown);
    tlx_people_count_record_updateA(&no_hid);
    tlx_people_count_record_updateA(&a);
    ASSERT_TRUE(wait_until([&] { return total_in("V5000") == "3"; }));
    flush(1);  // a record derived from a derived one would have run by now

    // The derived row is stored under V and the virtual counter's number, keeps the device and
    // time of its source, and has camera 0 in place of camera 4.
    EXPECT_EQ(hour_rows("V5000"), (std::vector<std::string>{"own-device|0|2024-03-31|10|0|3|1"}));
    EXPECT_EQ(month_rows("V5000"), (std::vector<std::string>{"own-device|0|2024|3|1|3|1"}));
    EXPECT_EQ(name_of("V5000"), "All doors");
    // V6000 stays empty because derived readings are not derived from again, and V7000 because no
    // reading with hid 102 has been sent yet.
    EXPECT_EQ(total_in("V6000"), "0");
    EXPECT_EQ(total_in("V7000"), "0");
    EXPECT_EQ(logs.count("tlx_get_virtual_counter: Find virtual counter(All doors)"), 1u);
    EXPECT_EQ(logs.count("tlx_get_virtual_counter: counter record hid = 0, skip"), 2u);  // + flush

    // A source listed twice feeds its virtual counter twice.
    PeopleCountRecordA b = rec(kOwn, 4, "C2", "Door 2", 102, 5, 2, t);
    // Hid 102 feeds two virtual counters: V5000 goes from 3 to 3 + 5 = 8, and V7000 takes 5 + 5 =
    // 10.
    tlx_people_count_record_updateA(&b);
    ASSERT_TRUE(wait_until([&] { return total_in("V7000") == "10"; }));
    EXPECT_EQ(total_in("V5000"), "8");
    EXPECT_EQ(name_of("V7000"), "Twice");
}

TEST_F(PeopleTest, VirtualCounterSumsSourcesArrivingInOneBatch) {
    open();
    LogCapture logs;
    const TlxTime t = at(2024, 3, 31, 10, 15, 0);
    tlx_pause_resume_db_write(1);
    // The writer takes this one and then holds; the next two wait together.
    PeopleCountRecordA first = rec(kOwn, 1, "P", "p", 0, 1, 0, t);
    tlx_people_count_record_updateA(&first);
    // Only after this log line is the writer known to be holding. Readings sent earlier could be
    // stored one at a time, and the test would not cover a shared batch.
    ASSERT_TRUE(
        wait_until([&] { return logs.contains("tlx_db_thread_proc: PAUSE Database Write"); }));
    PeopleCountRecordA a = rec(kOwn, 1, "C1", "Door", 101, 2, 0, t);
    PeopleCountRecordA b = rec(kOwn, 2, "C2", "Door 2", 102, 5, 1, t);
    tlx_people_count_record_updateA(&a);
    tlx_people_count_record_updateA(&b);
    tlx_pause_resume_db_write(0);

    ASSERT_TRUE(wait_until([&] { return total_in("V5000") == "7"; }));
    flush(1);
    // Sources on cameras 1 and 2 meet in one row, since derived rows use camera 0: in 2 + 5 = 7,
    // out 0 + 1 = 1.
    EXPECT_EQ(hour_rows("V5000"), (std::vector<std::string>{"own-device|0|2024-03-31|10|0|7|1"}));
    EXPECT_EQ(day_rows("V5000"), (std::vector<std::string>{"own-device|0|2024-03-31|0|7|1"}));
    EXPECT_EQ(total_in("V7000"), "10");
    EXPECT_EQ(total_in("C1"), "2");
    EXPECT_EQ(total_in("C2"), "5");
}

TEST_F(PeopleTest, SynchronousEntryStoresUnderTheEngineDeviceIdWithoutDeriving) {
    open();
    void* conn = tlx2_open_db(db_.c_str());
    ASSERT_NE(conn, nullptr);
    LogCapture logs;
    // The device id is a foreign one that the call replaces with the engine's own, and hid 101
    // would feed V5000 if this record went through the queue.
    PeopleCountRecordA r =
        rec("someone-else", 2, "C1", "Caf\u00e9", 101, 4, 3, at(2024, 3, 31, 10, 15, 0));
    EXPECT_EQ(tlx2_people_count_record_update(conn, &r), 0);
    // No wait is needed: the rows are there when the call returns.
    EXPECT_EQ(hour_rows("C1"), (std::vector<std::string>{"own-device|2|2024-03-31|10|0|4|3"}));
    EXPECT_EQ(month_rows("C1"), (std::vector<std::string>{"own-device|2|2024|3|1|4|3"}));
    EXPECT_EQ(name_of("C1"), "Caf\u00e9");
    EXPECT_TRUE(logs.contains(
        "tlx2_people_count_record_update: people_device_id(C1) people_device_name(Caf\u00e9)"));

    // The name row is written on every call, whatever the writer remembers.
    query_column(db_,
                 "update COUNTER_DEVICE_INFO set DEVICE_NAME = 'edited' where DEVICE_ID = 'C1'");
    EXPECT_EQ(tlx2_people_count_record_update(conn, &r), 0);
    EXPECT_EQ(name_of("C1"), "Caf\u00e9");
    EXPECT_EQ(total_in("C1"), "8");

    // A derived reading, had one been queued, would be ahead of this sentinel and so be stored
    // before V5000 is read.
    flush(1);
    EXPECT_EQ(total_in("V5000"), "0");
    tlx2_close_db(conn);
}

// The host writes through its own connection while the writer applies a
// stream of queued readings: both walk the same hours, so each summary row is
// created by one connection while the other is about to create it too, and
// every reading of both must be counted.
TEST_F(PeopleTest, SynchronousEntryBesideABusyWriterLosesNothing) {
    open();
    void* conn = tlx2_open_db(db_.c_str());
    ASSERT_NE(conn, nullptr);
    LogCapture logs;
    const int kHours = 500;  // readings per host thread; never more than the queue holds
    // Reading i falls on hour i % 24 of June day 1 + i / 24, so reading 499 is the 21st at 19:00
    // and no two readings of one thread share an hour. The weekday stays 6 for both threads.
    auto time_of = [](int i) { return at(2024, 6, 1 + i / 24, i % 24, 0, 6); };

    // Lockstep: the writer is handed hour i just as the host writes hour i.
    std::atomic<int> queued{0};
    // The two counters pass the turn back and forth: the queue thread sends hour i once i
    // synchronous writes are done, and the other thread writes hour i once i + 1 readings are
    // queued.
    std::atomic<int> written{0};
    std::thread host_queue([&] {
        for (int i = 0; i < kHours; ++i) {
            while (written.load() < i) std::this_thread::yield();
            PeopleCountRecordA r = rec(kOwn, 1, "S", "Shared", 0, 1, 0, time_of(i));
            tlx_people_count_record_updateA(&r);
            queued = i + 1;
        }
    });
    std::thread host_sync([&] {
        for (int i = 0; i < kHours; ++i) {
            while (queued.load() <= i) std::this_thread::yield();
            // The device x is replaced by the engine's id, so both threads aim at the same summary
            // rows.
            PeopleCountRecordA r = rec("x", 1, "S", "Shared", 0, 1, 0, time_of(i));
            tlx2_people_count_record_update(conn, &r);
            written = i + 1;
        }
    });
    host_queue.join();
    host_sync.join();
    const std::string total = std::to_string(2 * kHours);
    ASSERT_TRUE(wait_until([&] { return total_in("S") == total; }, 15000)) << total_in("S");

    // Minimum and maximum both 2 over 500 rows mean that no hour lost or doubled a reading; the
    // total alone could hide one lost reading behind one counted twice.
    EXPECT_EQ(query_one(db_,
                        "select count(*) || '|' || min(sum_in) || '|' || max(sum_in) from "
                        "summary_people_counter_hour where counter_device_id = 'S'"),
              std::to_string(kHours) + "|2|2");
    EXPECT_EQ(query_one(db_,
                        "select count(distinct device_id) || '|' || sum(sum_in) from "
                        "summary_people_counter_month where counter_device_id = 'S'"),
              "1|" + total);
    for (const auto& line : logs.lines())
        EXPECT_EQ(line.find("DB Error"), std::string::npos) << line;
    tlx2_close_db(conn);
}

TEST_F(PeopleTest, SynchronousEntryBesideAStreamOfFaceRecordsLosesNothing) {
    open();
    void* conn = tlx2_open_db(db_.c_str());
    ASSERT_NE(conn, nullptr);
    LogCapture logs;
    const int kFaces = 1500;
    const int kReadings = 300;
    std::atomic<bool> faces_done{false};
    std::thread faces([&] {
        for (int i = 0; i < kFaces; ++i) {
            // Keep the queue below its limit so no face is dropped.
            while (true) {
                // The lock lasts for one round of the loop, so the writer can take the queue
                // between checks, and it is released before the face is sent. Stopping at 400
                // leaves room under the limit of 500.
                std::lock_guard<std::mutex> lock(tlx::engine().queue_lock);
                if (tlx::engine().queue.size() < 400) break;
            }
            FaceRecordA f;
            memset(&f, 0, sizeof f);
            snprintf(f.device_id, sizeof f.device_id, "%s", kOwn);
            snprintf(f.face_uuid, sizeof f.face_uuid, "00000000-0000-4000-8000-%012d", i);
            f.face_id = i;
            f.group = 1;
            f.age = 30;
            f.gender = 1;
            f.cam_idx = static_cast<uint16_t>(i % 4);
            f.place = i % 3 == 0 ? 0 : 3;  // visit starts among face-log-only sightings
            f.time = at(2024, 6, 3, 8 + i / 200, (i / 4) % 60, 1);
            tlx_face_record_updateU8(&f);
        }
        faces_done = true;
    });
    for (int i = 0; i < kReadings; ++i) {
        PeopleCountRecordA r =
            rec("x", 2, "F", "Front", 0, 1, 0, at(2024, 6, 3, 8 + i / 60, i % 60, 1));
        tlx2_people_count_record_update(conn, &r);
    }
    faces.join();
    ASSERT_TRUE(faces_done);
    ASSERT_TRUE(wait_until(
        [&] {
            return query_one(db_, "select count(*) from FACE_RECOGNITION_LOG") ==
                   std::to_string(kFaces);
        },
        20000))
        << query_one(db_, "select count(*) from FACE_RECOGNITION_LOG");
    // Every third face has place 0 and opens a visit: 1500 / 3 = 500 detail rows beside 1500 log
    // rows.
    EXPECT_EQ(query_one(db_, "select count(*) from FACE_RECOGNITION_DETAIL"),
              std::to_string(kFaces / 3));
    EXPECT_EQ(query_one(db_,
                        "select sum(sum_in) from summary_people_counter_hour where "
                        "counter_device_id = 'F'"),
              std::to_string(kReadings));
    for (const auto& line : logs.lines()) {
        EXPECT_EQ(line.find("DB Error"), std::string::npos) << line;
        EXPECT_EQ(line.find("Over db cmd queue size"), std::string::npos) << line;
    }
    tlx2_close_db(conn);
}

TEST_F(PeopleTest, NullRecordsClosedEngineAndFullQueue) {
    open();
    ASSERT_EQ(tlx_close_db(), 0);
    LogCapture logs;
    // Null is answered with 0 even though the engine is closed, so that check comes before the one
    // for an open database, which would give TLX_ERR_NOT_OPEN.
    EXPECT_EQ(tlx_people_count_record_updateA(nullptr), 0);
    EXPECT_EQ(tlx_people_count_record_updateW(nullptr), 0);
    PeopleCountRecordA r = rec(kOwn, 1, "Q", "Queued", 0, 1, 0, at(2024, 3, 31, 10, 15, 0));
    EXPECT_EQ(tlx2_people_count_record_update(nullptr, &r), 0);
    void* conn = tlx2_open_db(db_.c_str());
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(tlx2_people_count_record_update(conn, nullptr), 0);
    tlx2_close_db(conn);

    // With the engine closed a reading is refused, as every record call is.
    EXPECT_EQ(tlx_people_count_record_updateA(&r), TLX_ERR_NOT_OPEN);
    EXPECT_TRUE(logs.contains("tlx_people_count_record_updateA: db not open"));

    // With the writer paused (it may hold one batch taken before it saw the
    // pause), readings wait in the queue until it is full; the one past the
    // limit is dropped, with the queue's log line, and the call still answers 0.
    open();
    tlx_pause_resume_db_write(1);
    const std::string over = "tlx_cmd_queue_insert: Over db cmd queue size(500).";
    int sent = 0;
    while (!logs.contains(over) && sent < 5000) {
        ASSERT_EQ(tlx_people_count_record_updateA(&r), 0);
        ++sent;
    }
    ASSERT_TRUE(logs.contains(over));
    // The least is 500 waiting in the queue, one already held by the writer, and the one that was
    // dropped.
    EXPECT_GE(sent, 502);
    tlx_pause_resume_db_write(0);
    // The loop stops right after the first drop, so every reading but the last must be stored.
    const std::string stored = std::to_string(sent - 1);
    ASSERT_TRUE(wait_until([&] { return total_in("Q") == stored; }));
    flush(1);
    EXPECT_EQ(total_in("Q"), stored);
}

TEST(PeoplePluginRecord, TextsAreCutToTheirFieldsWithTheirNul) {
    tlx::PeopleCountCommand cmd;
    cmd.device_id = std::string(70, 'd');
    // The field keeps at most 63 bytes and a NUL. Cutting at 63 would leave the first half of the
    // two-byte character, so the cut moves back to 62.
    cmd.counter_device_id = std::string(62, 'c') + "\u00e9";  // 64 bytes: the 2-byte char goes
    cmd.counter_device_name = std::string(200, 'n');
    cmd.cam_idx = 5;
    cmd.hid = 101;
    cmd.count_in = 3;
    cmd.count_out = -1;
    cmd.time = at(2024, 3, 31, 10, 15, 0);
    PeopleCountRecordA r = tlx::people_plugin_record(cmd);
    EXPECT_EQ(std::string(r.device_id), std::string(63, 'd'));
    EXPECT_EQ(std::string(r.counter_device_id), std::string(62, 'c'));
    EXPECT_EQ(std::string(r.counter_device_name), std::string(127, 'n'));
    EXPECT_EQ(r.cam_idx, 5);
    // The hid is not passed on: 101 in the command becomes 0 in the plugin record.
    EXPECT_EQ(r.hid, 0);
    EXPECT_EQ(r.count_in, 3);
    EXPECT_EQ(r.count_out, -1);
    EXPECT_EQ(memcmp(&r.time, &cmd.time, sizeof r.time), 0);
    for (uint8_t b : r.reserved) EXPECT_EQ(b, 0);
}

}  // namespace
