// The retention thread against a real engine: rows are seeded on a second
// connection before open, the disks are a fake free-space provider, the
// waits are shortened, and every pass is watched through the pass observer
// (which runs with the database lock held, so it can read the engine's
// connection between passes).
#include "core/retention/retention.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "records/oos/oos.h"
#include "records/queue/queue.h"
#include "records/suspect/suspect.h"
#include "records/syslog/syslog.h"
#include "support/support.h"
#include "tallyra.h"

using tlx::RetentionOutcome;
using tlx::RetentionPass;
using tlx::RetentionSettings;
using tlx_test::LogCapture;
using tlx_test::wait_until;

// Tests link the library's internal archive, which brings in an object file
// only for a symbol in use: naming the four operations here brings their
// registrations in too.
int32_t (*g_recycle_operations[])(int64_t) = {tlx::tlx_oos_recycle, tlx::tlx_queue_recycle,
                                              tlx::tlx_suspect_recycle, tlx::tlx_sys_log_recycle};

namespace {

// Rows are seeded through a second connection, then the engine is opened and its retention thread
// makes one pass after another. Each pass reports a RetentionPass, which the fixture appends to
// passes_ under mu_. Tests wait on that list by count or outcome, then compare row counts, picture
// files and log lines. Waits and the free-space provider are process-wide, so they are set before
// the thread starts and put back in TearDown. One test runs the thread body alone, without an open
// database.
constexpr int64_t kDay = 86400;
// Well above the point where passes start to cut for space: the tests below treat 40000 MB as
// enough and 1000 MB as short.
constexpr int64_t kAmple = 100000;  // MB

int64_t now() {
    return static_cast<int64_t>(time(nullptr));
}

// Gives a seeded row the local text of the same instant as its UTC value. Visits and faces are
// seeded with this text alone, so it decides their age.
std::string local_text(int64_t when) {
    time_t t = static_cast<time_t>(when);
    struct tm lt;
    localtime_r(&t, &lt);
    return tlx::format_time(lt);
}

// A second connection for seeding and reading back.
class Db {
  public:
    explicit Db(const std::string& path) {
        db_.open(path.c_str());
        // The engine writes to the same file from its own connection. A lock held there is waited
        // out for up to 60 seconds instead of failing the statement here.
        db_.setBusyTimeout(60000);
    }
    void exec(const std::string& sql) { db_.execDML(sql.c_str()); }
    // Also used for min(), which is null when no row matches; null comes back as -1, which no
    // count can be.
    int64_t count(const std::string& sql) {
        tlx::CppSQLite3Query q = db_.execQuery(sql.c_str());
        return q.getInt64Field(0, -1);
    }
    // Face log rows: when, and the picture they name ("" for none).
    void face_log(int64_t utc, const std::string& snapshot, const std::string& uuid) {
        // The backlog test calls this 100000 times, so the statement is kept with the connection;
        // run() compiles its SQL on each call, which is enough for a handful of rows.
        auto& st = db_.cached(
            "insert into FACE_RECOGNITION_LOG(DEVICE_ID, CAM_IDX, FACE_ID, FACE_UUID, "
            "UTC_TIMESTAMP, LOCAL_TIME, SNAPSHOT_PATH) values('dev-local', 1, '1', ?, ?, ?, ?)");
        tlx::bind_args(st, {uuid, utc, local_text(utc), snapshot});
        st.execDML();
    }
    void run(const char* sql, std::initializer_list<tlx::SqlArg> args) {
        tlx::CppSQLite3Statement st = db_.compileStatement(sql);
        tlx::bind_args(st, args);
        st.execDML();
    }
    void sys_log(int64_t utc) {
        run("insert into SYS_LOG(DEVICE_ID, TIMESTAMP, LOCAL_TIME, CATEGORY, EVENT_ID) "
            "values('d', ?, ?, 1, 1)",
            {utc, local_text(utc)});
    }
    // Entry and last update get the same text, so last_update alone sets how old the visit is.
    void visit(int64_t last_update, const std::string& uuid) {
        auto& st = db_.cached(
            "insert into FACE_RECOGNITION_DETAIL(DEVICE_ID, FACE_ID, FACE_UUID, GENDER, AGE, "
            "IN_TIME, LAST_UPDATE_TIME) values('00000000-5150-2468-0000-000000000000', '1', ?, 1, "
            "30, ?, ?)");
        std::string t = local_text(last_update);
        tlx::bind_args(st, {uuid, t, t});
        st.execDML();
    }
    // The group decides which rule a row meets: 10000 is cut along with the face log, the group
    // named in ffc.ini goes by its life in seconds, and the other groups seeded here stay.
    void face(int64_t updated, int group, const std::string& uuid) {
        auto& st = db_.cached(
            "insert into FACE_DATA(DEVICE_ID, FACE_ID, FACE_UUID, AGE, UPDATE_TIME, FACE_GROUP) "
            "values('00000000-5150-2468-0000-000000000000', 1, ?, 30, ?, ?)");
        tlx::bind_args(st, {uuid, local_text(updated), group});
        st.execDML();
    }

  private:
    tlx::CppSQLite3DB db_;
};

// A picture the host wrote.
std::string snapshot(const std::string& name) {
    tlx_test::write_file("snap/" + name, "jpeg");
    return tlx_test::path("snap/" + name);
}

class RetentionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        db_path_ = tlx_test::path("DB/retail.db");
        live_ = tlx_test::path("live");
        tlx::make_folders(live_);
        app_mb_ = kAmple;
        live_mb_ = kAmple;
        // Never the machine's disk: a pass on a real, fuller disk would cut
        // by space.
        tlx::set_free_space_provider([this](const std::string& folder) -> int64_t {
            // Only the exact live path gets the live figure; any other folder gets app_mb_. A
            // function in live_mb_fn_ takes precedence over the fixed number, so free space can
            // change from pass to pass.
            if (folder == live_) return live_mb_fn_ ? live_mb_fn_() : live_mb_.load();
            return app_mb_.load();
        });
        // Create and upgrade the database once, so rows can be seeded before
        // the thread that is watched starts.
        ASSERT_EQ(tlx_open_dbU8(db_path_.c_str()), 0);
        ASSERT_EQ(tlx_close_db(), 0);
        seed_ = std::make_unique<Db>(db_path_);
    }
    void TearDown() override {
        // Closing comes first because the running thread calls the provider and the observer, and
        // both capture this fixture. Tests that have already closed the engine come through here
        // as well, so the result is not checked.
        tlx_close_db();
        tlx::set_retention_settings(RetentionSettings());
        tlx::set_free_space_provider({});
        tlx_set_recycle(0);
    }

    void write_retail_ini() {
        tlx_test::write_file("retail.ini",
                             "[GENERAL]\ndevice_id = dev-local\nlive_pic_path = " + live_ + "\n");
    }

    // Opens the engine with short waits; probe runs at the end of every pass.
    void start(RetentionSettings s, std::function<void(const RetentionPass&)> probe = {}) {
        s.on_pass = [this, probe](const RetentionPass& p) {
            // The probe runs before the pass is recorded. A test that sees n passes in the list
            // therefore knows that n probe calls have finished and can read what they stored.
            if (probe) probe(p);
            std::lock_guard<std::mutex> lock(mu_);
            passes_.push_back(p);
        };
        tlx::set_retention_settings(s);
        ASSERT_EQ(tlx_open_dbU8(db_path_.c_str()), 0);
    }
    // Shortens the idle and backlog waits only; the wait after a pass that is low on space keeps
    // its default.
    static RetentionSettings quick() {
        RetentionSettings s;
        s.idle_wait_ms = 10;
        s.backlog_wait_ms = 10;
        return s;
    }
    // Returns a copy, so callers can walk it while the thread keeps appending.
    std::vector<RetentionPass> passes() {
        std::lock_guard<std::mutex> lock(mu_);
        return passes_;
    }
    size_t pass_count() { return passes().size(); }
    // Counts from the start of the test. To wait for new passes, add the current pass_count() to
    // n.
    bool wait_passes(size_t n, int timeout_ms = 20000) {
        return wait_until([&] { return pass_count() >= n; }, timeout_ms);
    }
    // Waits for a pass with nothing left to delete from the face log.
    bool wait_drained(int timeout_ms = 30000) {
        return wait_until(
            [&] {
                for (const RetentionPass& p : passes()) {
                    // The outcome matters as much as the zero: skipped passes delete no rows
                    // either, and they say nothing about what is left.
                    if (p.outcome == RetentionOutcome::kDone && p.face_log_rows == 0) return true;
                }
                return false;
            },
            timeout_ms);
    }
    // Face log rows per pass that deleted some, in order.
    std::vector<int> slices() {
        std::vector<int> out;
        for (const RetentionPass& p : passes()) {
            if (p.outcome == RetentionOutcome::kDone && p.face_log_rows > 0) {
                out.push_back(p.face_log_rows);
            }
        }
        return out;
    }
    int64_t engine_count(const char* sql) {
        // Reads on the engine's own connection, so call it from a probe, where the database lock
        // is held. From the test thread it would run beside the engine's own work.
        tlx::CppSQLite3Query q = tlx::engine().connection->execQuery(sql);
        return q.getInt64Field(0, -1);
    }

    std::string db_path_;
    std::string live_;
    std::atomic<int64_t> app_mb_{kAmple};
    std::atomic<int64_t> live_mb_{kAmple};
    // A plain function without a lock, unlike the atomics above: assign it before start(), since
    // the retention thread calls it from then on.
    std::function<int64_t()> live_mb_fn_;
    std::unique_ptr<Db> seed_;
    std::mutex mu_;
    std::vector<RetentionPass> passes_;
};

TEST_F(RetentionTest, NoAgeLimitAndRoomOnBothDisksSkipsEveryPass) {
    write_retail_ini();
    tlx_test::write_file("ffc.ini", "[auto_enroll]\nstore = 1\ngroup = 5\nlife = 60\n");
    seed_->exec("begin");
    // At 400 days old, these rows would fall to a day limit such as the 30 used in other tests, so
    // their survival shows that a limit of 0 means no limit.
    for (int i = 0; i < 10; ++i) {
        seed_->face_log(now() - 400 * kDay + i, snapshot("old" + std::to_string(i)),
                        "u" + std::to_string(i));
    }
    seed_->face(now() - 400 * kDay, 5, "temp-1");
    seed_->face(now() - 400 * kDay, 10000, "unknown-1");
    seed_->exec("commit");
    app_mb_ = 40000;
    live_mb_ = 50000;
    LogCapture logs;
    tlx_set_recycle(0);
    start(quick());
    ASSERT_TRUE(wait_passes(3));
    // Closed before checking, so that the pass list and the log no longer grow while they are
    // compared.
    tlx_close_db();

    for (const RetentionPass& p : passes()) {
        EXPECT_EQ(p.outcome, RetentionOutcome::kSkippedIdle);
        EXPECT_EQ(p.next_wait_ms, 10);
    }
    EXPECT_TRUE(
        logs.contains_prefix("tlx_recycle_thread_proc: **** Thread tlx_recycle_thread_proc("));
    EXPECT_TRUE(logs.contains("tlx_recycle_thread_proc: Start..."));
    EXPECT_TRUE(logs.contains("tlx_recycle_thread_proc: storage [" + tlx_test::app_dir() +
                              "] left size: 40000 MB"));
    EXPECT_TRUE(
        logs.contains("tlx_recycle_thread_proc: storage [" + live_ + "] left size: 50000 MB"));
    EXPECT_TRUE(logs.contains("tlx_recycle_thread_proc: g_db_recycle_day(0)"));
    // A lower bound, because further passes may run between the wait and the close.
    EXPECT_GE(logs.count("tlx_recycle_thread_proc: skip recycle because keepday is zero and disk "
                         "large enough"),
              3u);
    // Skipped passes touch nothing: no other kind is cut and temporary
    // registrations do not expire either.
    EXPECT_FALSE(logs.contains_prefix("tlx_oos_recycle:"));
    EXPECT_FALSE(logs.contains_prefix("tlx_recycle_thread_proc: recycle temp register"));
    EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_LOG"), 10);
    EXPECT_EQ(seed_->count("select count(*) from FACE_DATA"), 2);
    EXPECT_TRUE(tlx::file_exists(tlx_test::path("snap/old0")));
}

TEST_F(RetentionTest, LowDiskRemovesTheOldestSlicesUntilSpaceIsBack) {
    write_retail_ini();
    int64_t base = now() - 10000;
    seed_->exec("begin");
    for (int i = 0; i < 1000; ++i) {
        // Every tenth row names a picture that is already gone.
        std::string pic = i % 10 == 9 ? tlx_test::path("snap/missing" + std::to_string(i))
                                      : snapshot("f" + std::to_string(i));
        // One second apart, so the age order is the order of i and the first 600 rows are exactly
        // those with i below 600.
        seed_->face_log(base + i, pic, "u" + std::to_string(i));
    }
    seed_->face_log(now() + 3600, "", "future");  // after the cut-off "now"
    for (int i = 0; i < 300; ++i) seed_->visit(base + i, "v" + std::to_string(i));
    for (int i = 0; i < 250; ++i) seed_->face(base + i, 10000, "unknown" + std::to_string(i));
    for (int i = 0; i < 10; ++i) seed_->face(base + i, 12, "known" + std::to_string(i));
    seed_->exec("commit");

    // The live picture disk is short of space until 600 face log rows are gone.
    std::atomic<int> removed{0};
    live_mb_fn_ = [&removed]() -> int64_t { return removed < 600 ? 1000 : 40000; };
    RetentionSettings s;
    s.idle_wait_ms = 10;  // the low-space wait keeps its 100 ms
    tlx_set_recycle(0);
    int64_t started = now();
    // Closes the loop between deleting and free space. The total goes 200, 400, 600 over three
    // passes, the provider then answers 40000, and the fourth pass is skipped as idle. That idle
    // pass at the end of the list is what the wait below looks for.
    start(s, [&removed](const RetentionPass& p) { removed += p.face_log_rows; });
    ASSERT_TRUE(wait_until(
        [&] {
            std::vector<RetentionPass> all = passes();
            return !all.empty() && all.back().outcome == RetentionOutcome::kSkippedIdle;
        },
        20000));
    tlx_close_db();

    EXPECT_EQ(slices(), (std::vector<int>{200, 200, 200}));
    for (const RetentionPass& p : passes()) {
        if (p.outcome != RetentionOutcome::kDone) continue;
        EXPECT_EQ(p.next_wait_ms, 100);
        // Without a day limit, the cut-off of a pass that is short of space is the present, so it
        // lies between the start of the test and now.
        EXPECT_GE(p.cutoff, started);
        EXPECT_LE(p.cutoff, now());
    }
    // 1000 seeded rows plus the one in the future, less three slices of 200.
    EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_LOG"), 401);
    EXPECT_EQ(seed_->count("select min(UTC_TIMESTAMP) from FACE_RECOGNITION_LOG"), base + 600);
    EXPECT_FALSE(tlx::file_exists(tlx_test::path("snap/f0")));
    // Row 599 names a missing picture, so f598 is the last file to go and f600 the first to stay.
    // Missing files among the first 600 rows do not stop a slice.
    EXPECT_FALSE(tlx::file_exists(tlx_test::path("snap/f598")));
    EXPECT_TRUE(tlx::file_exists(tlx_test::path("snap/f600")));
    EXPECT_TRUE(tlx::file_exists(tlx_test::path("snap/f998")));
    // Visits and unknown faces go a slice at a time with the face log;
    // registered faces of other groups stay.
    EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_DETAIL"), 0);
    EXPECT_EQ(seed_->count("select count(*) from FACE_DATA where FACE_GROUP = 10000"), 0);
    EXPECT_EQ(seed_->count("select count(*) from FACE_DATA where FACE_GROUP = 12"), 10);
}

TEST_F(RetentionTest, AgeLimitRemovesOnlyExpiredRowsOfEveryKind) {
    // The same order is checked against the log at the end of this test.
    EXPECT_EQ(tlx::recycle_operation_names(),
              (std::vector<std::string>{"tlx_oos_recycle", "tlx_queue_recycle",
                                        "tlx_suspect_recycle", "tlx_sys_log_recycle"}));
    write_retail_ini();
    // One day on either side of the limit of 30. The offsets of up to 449 seconds added below do
    // not carry an old row across it.
    int64_t old_t = now() - 31 * kDay, young_t = now() - 29 * kDay;
    seed_->exec("begin");
    for (int i = 0; i < 450; ++i) seed_->face_log(old_t + i, "", "old" + std::to_string(i));
    for (int i = 0; i < 20; ++i) seed_->face_log(young_t + i, "", "young" + std::to_string(i));
    for (int i = 0; i < 10; ++i) seed_->visit(old_t + i, "vo" + std::to_string(i));
    for (int i = 0; i < 5; ++i) seed_->visit(young_t + i, "vy" + std::to_string(i));
    for (int i = 0; i < 10; ++i) seed_->face(old_t + i, 10000, "fo" + std::to_string(i));
    for (int i = 0; i < 5; ++i) seed_->face(young_t + i, 10000, "fy" + std::to_string(i));
    // Each other kind: two rows past the age limit and one within it. The
    // suspect cut keeps the rows of the newest second of its batch, so the
    // older row is the one that must go.
    for (int64_t t : {old_t - 100, old_t, young_t}) {
        // The three times map to "older" for old_t - 100, "old" for old_t and "young" for young_t.
        // The tag names the picture, so the file checks below can tell which row was cut.
        std::string tag = t == young_t ? "young" : t == old_t ? "old" : "older";
        std::string l = local_text(t);
        seed_->run(
            "insert into OOS_ALARM_LOG(DEVICE_ID, UTC_TIMESTAMP_BEGIN, LOCAL_TIME_BEGIN, "
            "SNAPSHOT_PATH) values('d', ?, ?, ?)",
            {t, l, snapshot("oos-" + tag)});
        seed_->run(
            "insert into QUEUE_LOG(DEVICE_ID, CAM_IDX, QUEUE_IDX, UTC_TIMESTAMP, "
            "LOCAL_TIME, SNAPSHOT_PATH) values('d', 0, 0, ?, ?, ?)",
            {t, l, snapshot("queue-" + tag)});
        seed_->run(
            "insert into SUSPECT_LOG(DEVICE_ID, CAM_IDX, UTC_TIMESTAMP, LOCAL_TIME, "
            "SNAPSHOT_PATH) values('d', 0, ?, ?, ?)",
            {t, l, snapshot("suspect-" + tag)});
        seed_->sys_log(t);
    }
    seed_->exec("commit");

    LogCapture logs;
    tlx_set_recycle(30);
    int64_t started = now();
    start(quick());
    // The 450 old rows take three cutting passes, and a fourth has to find none. The other kinds
    // have thus had at least four passes by the time the wait ends.
    ASSERT_TRUE(wait_drained());
    tlx_close_db();

    EXPECT_EQ(slices(), (std::vector<int>{200, 200, 50}));
    for (const RetentionPass& p : passes()) {
        // A positive day limit makes each pass do its work, although both disks have ample room.
        ASSERT_EQ(p.outcome, RetentionOutcome::kDone);
        EXPECT_EQ(p.next_wait_ms, 10);  // backlog and idle waits are both 10 here
        // Each pass subtracts 30 days from its own time, which lies between started and now.
        EXPECT_GE(p.cutoff, started - 30 * kDay);
        EXPECT_LE(p.cutoff, now() - 30 * kDay);
    }
    EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_LOG"), 20);
    EXPECT_EQ(seed_->count("select min(UTC_TIMESTAMP) from FACE_RECOGNITION_LOG"), young_t);
    EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_DETAIL"), 5);
    EXPECT_EQ(seed_->count("select count(*) from FACE_DATA"), 5);
    const struct {
        const char* table;
        const char* time;
    } others[] = {{"OOS_ALARM_LOG", "UTC_TIMESTAMP_BEGIN"},
                  {"QUEUE_LOG", "UTC_TIMESTAMP"},
                  {"SUSPECT_LOG", "UTC_TIMESTAMP"},
                  {"SYS_LOG", "TIMESTAMP"}};
    for (const auto& o : others) {
        SCOPED_TRACE(o.table);
        std::string from = std::string("select count(*) from ") + o.table + " where " + o.time;
        // The row at old_t itself is not checked, because the suspect cut may keep it as the
        // newest second of its batch.
        EXPECT_EQ(seed_->count(from + " = " + std::to_string(old_t - 100)), 0);
        EXPECT_EQ(seed_->count(from + " = " + std::to_string(young_t)), 1);
    }
    for (const char* kind : {"oos", "queue", "suspect"}) {
        SCOPED_TRACE(kind);
        EXPECT_FALSE(tlx::file_exists(tlx_test::path(std::string("snap/") + kind + "-older")));
        EXPECT_TRUE(tlx::file_exists(tlx_test::path(std::string("snap/") + kind + "-young")));
    }
    // The other kinds are cut in every pass, in the order of their kinds.
    std::vector<std::string> lines = logs.lines();
    std::vector<size_t> first;
    for (const char* tag : {"tlx_oos_recycle: Recycle data old than utc_timestamp(",
                            "tlx_queue_recycle: Recycle data old than utc_timestamp(",
                            "tlx_suspect_recycle: Recycle data old than utc_timestamp(",
                            "tlx_sys_log_recycle: Recycle data old than utc_timestamp("}) {
        size_t at = 0, n = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            // The tag has to open the line, and ") start" singles out the line that begins a cut,
            // so n counts cuts rather than all lines with that prefix.
            if (lines[i].rfind(tag, 0) == 0 && lines[i].find(") start") != std::string::npos) {
                if (n++ == 0) at = i;
            }
        }
        // One start line for each recorded pass. The engine is closed by now, so neither number
        // can move.
        EXPECT_EQ(n, passes().size()) << tag;
        first.push_back(at);
    }
    // These are positions in the log of each kind's first cut, so they compare the order within
    // the first pass.
    EXPECT_LT(first[0], first[1]);
    EXPECT_LT(first[1], first[2]);
    EXPECT_LT(first[2], first[3]);
}

TEST_F(RetentionTest, TemporaryRegistrationsExpireAfterTheirLife) {
    write_retail_ini();
    tlx_test::write_file("ffc.ini", "[auto_enroll]\nstore = 1\ngroup = 5\nlife = 3600\n");
    seed_->exec("begin");
    // Against a life of 3600 seconds, 7200 and more is expired and 600 is not. Group 6 is just as
    // old as the stale rows but is not the group in ffc.ini, so it must stay.
    for (int i = 0; i < 250; ++i) seed_->face(now() - 7200 - i, 5, "stale" + std::to_string(i));
    for (int i = 0; i < 10; ++i) seed_->face(now() - 600, 5, "fresh" + std::to_string(i));
    for (int i = 0; i < 5; ++i) seed_->face(now() - 7200, 6, "other" + std::to_string(i));
    seed_->exec("commit");

    LogCapture logs;
    tlx_set_recycle(30);  // a pass that is not skipped
    std::mutex mu;
    std::vector<int64_t> left;  // group 5 rows after each pass
    start(quick(), [&](const RetentionPass&) {
        std::lock_guard<std::mutex> lock(mu);
        left.push_back(engine_count("select count(*) from FACE_DATA where FACE_GROUP = 5"));
    });
    ASSERT_TRUE(wait_passes(3));
    tlx_close_db();

    std::lock_guard<std::mutex> lock(mu);
    ASSERT_GE(left.size(), 3u);
    // Group 5 starts with 260 rows. The first pass takes a slice of 200 and leaves 60, the second
    // takes the remaining 50 stale ones, and the third finds only the 10 fresh ones.
    EXPECT_EQ(left[0], 60);
    EXPECT_EQ(left[1], 10);
    EXPECT_EQ(left[2], 10);
    EXPECT_EQ(seed_->count("select count(*) from FACE_DATA where FACE_GROUP = 6"), 5);
    EXPECT_TRUE(
        logs.contains("tlx_recycle_thread_proc: recycle temp register face in "
                      "group_idx(5)"));
    EXPECT_FALSE(
        logs.contains("tlx_recycle_thread_proc: recycle temp register face in "
                      "group_idx(6)"));
}

TEST_F(RetentionTest, UnreadableDiskSkipsThePass) {
    seed_->face_log(now() - 400 * kDay, "", "old");
    // A negative figure reports that free space could not be read. The row is 400 days old and the
    // limit is 30, so only the failed query keeps it from being deleted.
    app_mb_ = -1;
    LogCapture logs;
    tlx_set_recycle(30);
    start(quick());
    ASSERT_TRUE(wait_passes(2));
    tlx_close_db();
    for (const RetentionPass& p : passes()) {
        EXPECT_EQ(p.outcome, RetentionOutcome::kSkippedDiskQuery);
        EXPECT_EQ(p.next_wait_ms, 10);
    }
    EXPECT_TRUE(logs.contains(
        "tlx_recycle_thread_proc: skip recycle because error on getting file system stat"));
    // No live picture path is configured.
    EXPECT_TRUE(logs.contains("tlx_recycle_thread_proc: storage [] left size: -1 MB"));
    EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_LOG"), 1);
}

TEST_F(RetentionTest, ClosedDatabaseIsSkippedWhileTheThreadRuns) {
    // The thread body on its own, with the stop event clear and no connection.
    RetentionSettings s = quick();
    // Set up by hand because start() would also open the database, which this test has to leave
    // closed.
    s.on_pass = [this](const RetentionPass& p) {
        std::lock_guard<std::mutex> lock(mu_);
        passes_.push_back(p);
    };
    tlx::set_retention_settings(s);
    LogCapture logs;
    // The body runs until this event is set, so it has to be clear before the thread starts.
    tlx::engine().stop_event.reset();
    tlx::HalvekThread t;
    t.start(tlx::tlx_recycle_thread_proc);
    // Kept in a variable and asserted only after the join. An assertion failing here would leave
    // the function with the thread still running and using this fixture.
    bool seen = wait_passes(3);
    // Has to come before join(), which would otherwise wait for a thread that was never told to
    // stop.
    tlx::engine().stop_event.set();
    t.join();
    ASSERT_TRUE(seen);
    for (const RetentionPass& p : passes()) EXPECT_EQ(p.outcome, RetentionOutcome::kSkippedClosed);
    EXPECT_GE(logs.count("tlx_recycle_thread_proc: skip recycle because database not open"), 3u);
    // Passes with an open database log this line, as the first test shows. Its absence means that
    // a closed one is noticed before the limit is reported.
    EXPECT_FALSE(logs.contains_prefix("tlx_recycle_thread_proc: g_db_recycle_day("));
}

// Any day count the host passes: negative ones mean no limit, huge ones reach
// back before the epoch. Neither may bring the cut-off past the present.
TEST_F(RetentionTest, NegativeOrHugeRetentionDeletesNothingYoung) {
    seed_->exec("begin");
    seed_->face_log(now() - 3600, snapshot("hour"), "hour");
    seed_->face_log(now() - kDay, "", "day");
    // Only 1000 seconds after the epoch, so it is older than a cut-off at any later date and
    // survives only when the cut-off stops at 0.
    seed_->face_log(1000, "", "1970");
    seed_->visit(now() - 3600, "v");
    seed_->face(now() - 3600, 10000, "unknown");
    seed_->sys_log(now() - 3600);
    seed_->exec("commit");
    start(quick());
    // 24856 is the smallest day count whose seconds overflow 32 bits: 24856 * 86400 = 2147558400,
    // above 2147483647. INT32_MAX days come to about 1.86e14 seconds, which fits in 64 bits.
    for (int32_t days : {-1, -30, INT32_MIN, INT32_MAX, 1000000, 24856}) {
        SCOPED_TRACE(days);
        tlx_set_recycle(days);
        size_t seen = pass_count();
        // A pass under way during the change may still use the previous limit. Three more passes
        // make sure that the last one, checked below, began after it.
        ASSERT_TRUE(wait_passes(seen + 3));
        std::vector<RetentionPass> all = passes();
        const RetentionPass& p = all.back();
        if (days < 0) {
            EXPECT_EQ(p.outcome, RetentionOutcome::kSkippedIdle);
        } else {
            EXPECT_EQ(p.outcome, RetentionOutcome::kDone);
            EXPECT_EQ(p.face_log_rows, 0);
            EXPECT_EQ(p.cutoff, 0);  // reaches back before the epoch
        }
        EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_LOG"), 3);
        EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_DETAIL"), 1);
        EXPECT_EQ(seed_->count("select count(*) from FACE_DATA"), 1);
        EXPECT_EQ(seed_->count("select count(*) from SYS_LOG"), 1);
    }
    EXPECT_TRUE(tlx::file_exists(tlx_test::path("snap/hour")));
}

TEST_F(RetentionTest, FailedPassRollsBackAndReleasesTheLock) {
    seed_->exec("begin");
    for (int i = 0; i < 50; ++i)
        seed_->face_log(now() - 40 * kDay + i, "", "old" + std::to_string(i));
    seed_->visit(now() - 40 * kDay, "v");
    // The trigger is stored in the database file, so the engine's connection meets it too.
    // Deleting the visit then fails, and with it the pass that also has 50 expired face log rows
    // to cut.
    seed_->exec(
        "create trigger keep_visits before delete on FACE_RECOGNITION_DETAIL begin "
        "select raise(abort, 'visits are kept'); end");
    seed_->exec("commit");

    LogCapture logs;
    tlx_set_recycle(30);
    std::atomic<bool> in_transaction{false};
    std::atomic<int64_t> rows_after_failure{-1};
    start(quick(), [&](const RetentionPass& p) {
        if (p.outcome != RetentionOutcome::kFailed) return;
        // SQLite answers 0 here while a transaction is open, so this catches a failed pass that
        // did not roll back.
        if (!sqlite3_get_autocommit(tlx::engine().connection->handle())) in_transaction = true;
        rows_after_failure = engine_count("select count(*) from FACE_RECOGNITION_LOG");
    });
    // -1 means that no failed pass has been seen yet. The probe stores the row count last, so
    // in_transaction is settled once this wait ends.
    ASSERT_TRUE(wait_until([&] { return rows_after_failure >= 0; }));
    EXPECT_FALSE(in_transaction);
    // All 50 rows are still there, so a failed pass leaves no partial cut behind.
    EXPECT_EQ(rows_after_failure, 50);
    EXPECT_FALSE(logs.contains_prefix("tlx_recycle_thread_proc: DB Error"));

    // The lock is free, and once the obstacle is gone the next pass deletes
    // the rows.
    { std::lock_guard<std::recursive_mutex> free(tlx::engine().db_lock); }
    seed_->exec("drop trigger keep_visits");
    // Failed passes delete no face log rows either, but their outcome is not kDone, so only a pass
    // made after the drop can end this wait.
    ASSERT_TRUE(wait_drained());
    EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_LOG"), 0);
    EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_DETAIL"), 0);
    EXPECT_EQ(tlx_close_db(), 0);
}

// Stamped with the present, so a limit of 30 days leaves it alone. The numbered uuid lets the test
// count streamed rows apart from the seeded ones, which all carry "b".
FaceRecordA streamed_face(int n) {
    FaceRecordA r;
    // Fields not set below are zero, so text fields among them read as empty strings.
    memset(&r, 0, sizeof r);
    snprintf(r.device_id, sizeof r.device_id, "dev-local");
    snprintf(r.face_uuid, sizeof r.face_uuid, "stream-%d", n);
    r.face_id = 1;
    r.group = 7;
    r.place = TLX_FACE_PLACE_SIGNAGE;
    r.cam_idx = 9;
    r.age = 30;
    r.gender = 1;
    r.confidence = 90;
    time_t t = time(nullptr);
    struct tm lt;
    // Runs on the producer thread while other threads may convert times as well; localtime would
    // share one static buffer between them.
    localtime_r(&t, &lt);
    r.time.tm_sec = lt.tm_sec;
    r.time.tm_min = lt.tm_min;
    r.time.tm_hour = lt.tm_hour;
    r.time.tm_mday = lt.tm_mday;
    r.time.tm_mon = lt.tm_mon;
    r.time.tm_year = lt.tm_year;
    r.time.tm_wday = lt.tm_wday;
    r.time.tm_yday = lt.tm_yday;
    r.time.tm_isdst = lt.tm_isdst;
    return r;
}

TEST_F(RetentionTest, BacklogDrainsInSlicesWhileFaceRecordsStreamIn) {
    write_retail_ini();
    constexpr int kBacklog = 100000;
    int64_t old_t = now() - 40 * kDay;
    seed_->exec("begin");
    // Only 1000 distinct seconds for 100000 rows, so 100 rows share each one. Slices of exactly
    // 200 therefore depend on a row count, not on the spread of times.
    for (int i = 0; i < kBacklog; ++i) seed_->face_log(old_t + i % 1000, "", "b");
    seed_->exec("commit");

    LogCapture logs;
    tlx_set_recycle(30);
    RetentionSettings s;
    s.idle_wait_ms = 10;
    // Differs from the idle wait, so next_wait_ms tells which of the two a pass chose.
    s.backlog_wait_ms = 1;
    std::atomic<int64_t> fresh_seen_mid_drain{0};
    // A minute of margin takes in all streamed rows, while the backlog is 40 days older.
    int64_t stream_start = now() - 60;
    start(s, [&](const RetentionPass& p) {
        if (p.face_log_rows == 0) return;
        std::string sql = "select count(*) from FACE_RECOGNITION_LOG where UTC_TIMESTAMP >= " +
                          std::to_string(stream_start);
        int64_t n = engine_count(sql.c_str());
        // Keeps the highest count seen. Comparing and then storing is enough because the probe is
        // the only writer, and it runs on the one retention thread.
        if (n > fresh_seen_mid_drain) fresh_seen_mid_drain = n;
    });

    // The host keeps recording faces for as long as the drain lasts, never
    // more at once than the queue holds.
    std::atomic<bool> drained{false};
    int sent = 0;
    std::thread producer([&] {
        // The round limit ends the producer even if drained is never set.
        for (int round = 0; round < 20000 && !drained; ++round) {
            for (int i = 0; i < 50; ++i) {
                FaceRecordA r = streamed_face(sent++);
                if (tlx_face_record_updateU8(&r) != 0) return;
            }
            // The next 50 records wait until the queue is empty, so it never holds more than one
            // round. An empty queue does not yet mean committed rows, hence the separate wait for
            // the count after the join.
            wait_until([] {
                std::lock_guard<std::mutex> lock(tlx::engine().queue_lock);
                return tlx::engine().queue.empty();
            });
        }
    });
    bool ok = wait_drained(240000);
    // Set whether or not the wait succeeded, and ok is asserted only after the join: a std::thread
    // destroyed while still joinable ends the process.
    drained = true;
    producer.join();
    ASSERT_TRUE(ok);
    ASSERT_TRUE(wait_until(
        [&] {
            // sent is a plain int written by the producer, and it can be read here because the
            // join has come first.
            return seed_->count(
                       "select count(*) from FACE_RECOGNITION_LOG where FACE_UUID like "
                       "'stream-%'") == sent;
        },
        20000));
    tlx_close_db();

    std::vector<int> got = slices();
    // 100000 rows in slices of 200 make exactly 500 full slices, with no short one at the end.
    EXPECT_EQ(got, std::vector<int>(kBacklog / 200, 200));
    for (const RetentionPass& p : passes()) {
        if (p.face_log_rows > 0) {
            // The last slice is full as well, so even the pass that empties the backlog asks for
            // the backlog wait.
            EXPECT_EQ(p.next_wait_ms, 1);
        }
    }
    EXPECT_EQ(seed_->count("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID = 'b'"), 0);
    // At least one cutting pass saw streamed rows already stored, so the writer got its turn
    // between slices instead of waiting for the drain to end.
    EXPECT_GT(fresh_seen_mid_drain, 0);
    EXPECT_FALSE(logs.contains_prefix("tlx_cmd_queue_insert: Over db cmd queue size"));
}

}  // namespace

// tlx_stats counts the passes that ran and every row they deleted, whatever
// table it was in; skipped passes count nothing.
TEST_F(RetentionTest, StatsCountThePassesThatRanAndTheRowsTheyRemoved) {
    write_retail_ini();
    seed_->exec("begin");
    for (int i = 0; i < 250; ++i)
        seed_->face_log(now() - 400 * kDay + i, "", "u" + std::to_string(i));
    for (int i = 0; i < 3; ++i)
        seed_->face(now() - 400 * kDay, 10000, "unknown-" + std::to_string(i));
    seed_->face(now(), 10000, "unknown-recent");
    for (int i = 0; i < 4; ++i) seed_->sys_log(now() - 400 * kDay + i);
    seed_->visit(now() - 400 * kDay, "u0");
    seed_->exec("commit");
    tlx_set_recycle(30);
    start(quick());
    ASSERT_TRUE(wait_drained());
    tlx_close_db();

    int64_t ran = 0;
    for (const RetentionPass& p : passes())
        if (p.outcome == RetentionOutcome::kDone || p.outcome == RetentionOutcome::kFailed) ++ran;
    TlxStats s;
    ASSERT_EQ(tlx_stats(&s), TLX_OK);
    EXPECT_EQ(s.retention_passes, ran);
    // Face log, unknown faces, system log and visits; not what the face
    // log's count triggers change.
    EXPECT_EQ(s.retention_rows_removed, 250 + 3 + 4 + 1);
    EXPECT_EQ(seed_->count("select count(*) from FACE_DATA"), 1);
}

// The free space and the low-space state as the next pass sees them: either
// watched disk below the floor is low.
TEST_F(RetentionTest, StatsShowTheFreeSpaceOfBothDisksAndTheLowState) {
    write_retail_ini();
    tlx_set_recycle(0);
    RetentionSettings idle;
    start(idle);
    struct Case {
        int64_t app_mb, live_mb;
        int32_t low;
    } cases[] = {{kAmple, kAmple, 0},
                 {tlx::kLowSpaceMb - 1, kAmple, 1},
                 {kAmple, tlx::kLowSpaceMb - 1, 1},
                 {tlx::kLowSpaceMb, tlx::kLowSpaceMb, 0},
                 {0, kAmple, 1}};
    for (const Case& c : cases) {
        app_mb_ = c.app_mb;
        live_mb_ = c.live_mb;
        TlxStats s;
        ASSERT_EQ(tlx_stats(&s), TLX_OK);
        EXPECT_EQ(s.disk_free_mb, c.app_mb);
        EXPECT_EQ(s.pictures_disk_free_mb, c.live_mb);
        EXPECT_EQ(s.low_space, c.low) << c.app_mb << " " << c.live_mb;
    }
    // A disk that cannot be measured is unknown, not low.
    app_mb_ = -1;
    TlxStats s;
    ASSERT_EQ(tlx_stats(&s), TLX_OK);
    EXPECT_EQ(s.disk_free_mb, -1);
    EXPECT_EQ(s.low_space, 0);
}
