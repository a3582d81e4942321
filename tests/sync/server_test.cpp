// The master's sync server against peers on loopback: logins, the records
// handed over (acknowledged only once committed, a resend stored once), the
// pictures, the binary commands byte by byte, the idle close, a restart on a
// new port, hostile peers and the slave's own client end to end.
#include "sync/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/crypto/crypto.h"
#include "core/engine/engine.h"
#include "core/recognizer/recognizer.h"
#include "core/util/util.h"
#include "records/face/identity.h"
#include "support/fake_master.h"
#include "support/records.h"
#include "support/support.h"
#include "support/sync_peer.h"
#include "sync/client.h"
#include "sync/sync.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::path;
using tlx_test::SyncPeer;
using tlx_test::wait_until;

namespace {

constexpr const char* kMaster = "master-dev";
constexpr const char* kUser = "admin";
constexpr const char* kPassword = "s3cret";

// A parse failure is recorded with EXPECT, so the test is marked failed with the text printed, but
// it carries on with whatever v holds.
Json::Value parsed(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(tlx::sync_json_parse(text, &v)) << text;
    return v;
}

// The array keeps the argument order, which matters where a batch mixes record types.
Json::Value list_of(std::initializer_list<const char*> objects) {
    Json::Value list(Json::arrayValue);
    for (const char* o : objects) list.append(parsed(o));
    return list;
}

// A stops value of 3 makes double storage visible: stored once, the day's sum_stops is 3; stored
// twice it would be 6.
const char* const kHeat =
    R"({"obj_type":10,"device_id":"slave-1","cam_idx":1,"localtime":"2024-02-10 10:05:07",
        "region_idx":2,"stops":3,"stay_sec":7})";
const char* const kOos =
    R"({"obj_type":9,"device_id":"slave-1","cam_idx":8,"localtime":"2024-02-10 10:05:07",
        "region_idx":3,"is_begin":1})";
// Goes into a batch between two storable records, to show that an object of this type neither
// fails the batch nor stops the record after it from being stored.
const char* const kOther = R"({"obj_type":99,"device_id":"slave-1"})";

// SetUp opens the database but does not start the server, because some tests first write groups or
// extra data, or choose their own timings. A test has to call start() before slave(), which
// connects to port_.
class SyncServerTest : public ::testing::Test {
  protected:
    // The engine is opened under the id kMaster. The test that sends a record with device_id
    // kMaster relies on this to count as the master's own.
    void SetUp() override { tlx_test::open_as(db(), kMaster); }

    // The server, the comparer and the write pause are process-wide and would carry over into the
    // next test. The server goes first, so no connection is being served while the comparer is
    // removed and the database closed.
    void TearDown() override {
        tlx::StopSyncDBSvr();
        tlx::set_ffc_comparer(nullptr);
        // A failed ASSERT can leave a test between its pause and its resume, so the writer is
        // resumed here before the close.
        tlx_pause_resume_db_write(0);
        tlx_close_db();
    }

    static std::string db() { return path("DB/retail.db"); }

    // Shortened waits, in milliseconds. idle_ms keeps its default; the tests about idling or a
    // late commit change the returned copy before passing it to start().
    static tlx::SyncServerTimings fast() {
        tlx::SyncServerTimings t;
        t.slice_ms = 20;
        t.login_ms = 2000;
        t.frame_ms = 500;
        t.commit_ms = 2000;
        return t;
    }

    // Timings and limits are set on each call, before the server starts, so values from an earlier
    // test do not linger. The ASSERTs return only from this helper; after a failure the calling
    // test goes on with the port_ it had.
    void start(const tlx::SyncServerTimings& t = fast(),
               const tlx::SyncServerLimits& l = tlx::SyncServerLimits()) {
        tlx::set_sync_server_timings(t);
        tlx::set_sync_server_limits(l);
        // Port 0 lets the system pick a free port, so the real number has to be read back
        // afterwards.
        ASSERT_EQ(tlx::StartSyncDBSvr(conf(0)), 0);
        port_ = tlx::sync_server_port();
        ASSERT_GT(port_, 0);
    }

    static tlx::SyncConf conf(int port) {
        tlx::SyncConf c;
        c.port = port;
        c.username = kUser;
        c.password = kPassword;
        return c;
    }

    // Connects and logs in with the JSON command. The checks are EXPECTs because a function
    // returning a value cannot use ASSERT, so the caller gets a non-null pointer even when the
    // login failed.
    std::unique_ptr<SyncPeer> slave() {
        auto p = std::make_unique<SyncPeer>(port_);
        EXPECT_TRUE(p->connected());
        EXPECT_TRUE(p->login(kUser, kPassword));
        return p;
    }

    // The result is text, so numbers are compared as strings such as "3". It also serves for sums
    // and stored paths.
    static std::string count(const std::string& sql) { return tlx_test::query_one(db(), sql); }

    // Set by start(). A test that restarts the server itself must update it before calling slave()
    // again.
    int port_ = 0;
};

TEST_F(SyncServerTest, LoginRetryCommandsBeforeLoginPingAndStatus) {
    LogCapture logs;
    start();
    {
        // insert_record before any login closes the connection.
        SyncPeer p(port_);
        // Opcode 1 carries JSON text, opcode 2 a binary command; ping and pong are 9 and 10.
        ASSERT_TRUE(p.send_frame(1, R"({"cmd":"insert_record","param":{"records":[]}})"));
        EXPECT_TRUE(p.closed_within(2000));
    }
    SyncPeer p(port_);
    Json::Value reply;
    ASSERT_TRUE(p.exchange(
        R"({"cmd":"login","param":{"user":"admin","password":"wrong","token":"","timestamp":1,"login_type":0}})",
        reply));
    // The whole object is compared, so an extra field in the reply would fail too. The next login
    // uses the same connection, which shows that one wrong password does not close it.
    EXPECT_EQ(reply, parsed(R"({"error":1,"err_msg":"invalid username or password"})"));
    ASSERT_TRUE(p.login(kUser, kPassword));

    // The status file lists the logged-in slave.
    Json::Value status = parsed(tlx::read_whole_file(tlx::sync_status_path()));
    // The file is read right after the login reply with no wait, so it has to be up to date by the
    // time the login is acknowledged. The count of 1 also shows that the peer closed above is no
    // longer listed.
    EXPECT_EQ(status["type"].asInt(), 2);
    EXPECT_EQ(status["client_count"].asInt(), 1);
    EXPECT_EQ(status["clients"][0]["addr"].asString(), "127.0.0.1");

    // Taken before the request, so the master's time can only be equal or later; both sides share
    // one clock.
    int64_t before = time(nullptr);
    ASSERT_TRUE(p.exchange(R"({"cmd":"get_time"})", reply));
    EXPECT_EQ(reply["error"].asInt(), 0);
    EXPECT_GE(reply["utc_timestamp"].asInt64(), before);

    // A ping is answered with exactly the 5-byte pong; the master's texts end in a NUL.
    ASSERT_TRUE(p.send_raw(tlx_test::raw_header(9, 0)));
    uint8_t op = 0;
    std::string payload;
    ASSERT_TRUE(p.recv_frame(op, payload));
    EXPECT_EQ(op, 10);
    EXPECT_TRUE(payload.empty());
    // Sent and received as raw frames so that the trailing NUL can be seen in the payload.
    ASSERT_TRUE(p.send_frame(1, R"({"cmd":"get_time"})"));
    ASSERT_TRUE(p.recv_frame(op, payload));
    EXPECT_EQ(payload.back(), '\0');

    // The password never reaches the log.
    for (const std::string& line : logs.lines()) {
        // Both the accepted password and the rejected one are searched for, since a failed login
        // could log its input as well.
        EXPECT_EQ(line.find(kPassword), std::string::npos) << line;
        EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    }
    // An unknown command ends the connection.
    ASSERT_TRUE(p.send_frame(1, R"({"cmd":"format_disk"})"));
    EXPECT_TRUE(p.closed_within(2000));
}

TEST_F(SyncServerTest, RepeatedFailedLoginsCloseTheConnection) {
    start();
    SyncPeer p(port_);
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(p.login(kUser, "nope"));
    // The third failure in a row on one connection; the close is checked only after it.
    EXPECT_FALSE(p.login(kUser, "nope"));
    EXPECT_TRUE(p.closed_within(2000));
}

TEST_F(SyncServerTest, BatchIsCommittedBeforeItsReplyAndAResendIsStoredOnce) {
    start();
    auto p = slave();
    // The unknown type sits in the middle, so the OOS row can exist only if the work went on past
    // it.
    Json::Value records = list_of({kHeat, kOther, kOos});
    ASSERT_EQ(p->insert(records), 0);
    // No waiting: the reply came after the commit.
    EXPECT_EQ(count("select sum(sum_stops) from summary_heatmap_day"), "3");
    EXPECT_EQ(count("select count(*) from OOS_ALARM_LOG"), "1");

    // The reply was lost; the slave sends the same objects again.
    ASSERT_EQ(p->insert(records), 0);
    EXPECT_EQ(count("select sum(sum_stops) from summary_heatmap_day"), "3");
    EXPECT_EQ(count("select count(*) from OOS_ALARM_LOG"), "1");
}

// The identity of a delivery: equal records carrying the slave's numbers of
// them are two records; the same number again is a resend, also after the
// master restarted. Objects without a number (older slaves) are known by
// their content for a short window only.
TEST_F(SyncServerTest, EqualRecordsAreStoredTwiceAResendOnce) {
    start();
    auto heat = [](int idx) {
        Json::Value o = parsed(kHeat);
        if (idx > 0) {
            o["obj_idx"] = idx;
            o["obj_timestamp"] = 1700000000;
        }
        Json::Value list(Json::arrayValue);
        list.append(o);
        return list;
    };
    struct Step {
        const char* what;
        int idx;
        bool restart_first;
        const char* stops_after;
    };
    const Step steps[] = {
        {"first record", 1, false, "3"},
        {"an equal record", 2, false, "6"},
        {"resend of the first", 1, false, "6"},
        {"resend of the second after a restart", 2, true, "6"},
        {"an equal record from an older slave", 0, false, "9"},
        {"its resend within the window", 0, false, "9"},
        {"its resend after a restart", 0, true, "9"},
    };
    for (const Step& st : steps) {
        if (st.restart_first) {
            tlx::StopSyncDBSvr();
            tlx_close_db();
            tlx::clear_sync_resend_memory();
            tlx_test::open_as(db(), kMaster);
            start();
        }
        ASSERT_EQ(slave()->insert(heat(st.idx)), 0) << st.what;
        EXPECT_EQ(count("select sum(sum_stops) from summary_heatmap_day"), st.stops_after)
            << st.what;
    }
    // Past the window the content no longer stands for a delivery.
    int64_t old = static_cast<int64_t>(time(nullptr)) - tlx::kSyncContentResendSec - 5;
    {
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
        auto st = tlx::engine().connection->compileStatement(
            "update SYNC_RECEIVED set UTC_TIMESTAMP = ?");
        st.bind(1, old);
        st.execDML();
    }
    ASSERT_EQ(slave()->insert(heat(0)), 0);
    EXPECT_EQ(count("select sum(sum_stops) from summary_heatmap_day"), "12");
    ASSERT_EQ(slave()->insert(heat(1)), 0);
    EXPECT_EQ(count("select sum(sum_stops) from summary_heatmap_day"), "12");
}

// A run of refusals on a connection is logged once with its reason and
// once with its length when an insert_record is taken again, and counted.
TEST_F(SyncServerTest, ARunOfRefusalsIsLoggedOnceAndCounted) {
    tlx::SyncServerTimings t = fast();
    t.commit_ms = 100;
    start(t);
    auto p = slave();
    TlxSyncCounters before{};
    ASSERT_EQ(tlx_sync_counters(&before), 0);
    LogCapture log;
    tlx_pause_resume_db_write(1);
    for (int i = 0; i < 4; ++i) {
        Json::Value o = parsed(kHeat);
        o["obj_idx"] = i + 1;
        Json::Value list(Json::arrayValue);
        list.append(o);
        EXPECT_EQ(p->insert(list), 10);
    }
    tlx_pause_resume_db_write(0);
    ASSERT_EQ(tlx_wait_stored(5000), 0);
    ASSERT_EQ(p->insert(list_of({kOos})), 0);
    size_t reasons = 0, starts = 0;
    for (const std::string& l : log.lines()) {
        if (l.rfind("handle_json_command: records of batch", 0) == 0) ++reasons;
        if (l.rfind("handle_json_command: insert_record refused, error(10)", 0) == 0) ++starts;
    }
    EXPECT_EQ(reasons, 1u);
    EXPECT_EQ(starts, 1u);
    EXPECT_TRUE(
        log.contains("handle_json_command: 4 insert_record refused in a row, last error(10)"));
    TlxSyncCounters after{};
    ASSERT_EQ(tlx_sync_counters(&after), 0);
    EXPECT_EQ(after.master_refused - before.master_refused, 4);
    EXPECT_EQ(after.master_refusal_runs - before.master_refusal_runs, 1);
    EXPECT_EQ(tlx_sync_counters(nullptr), TLX_ERR_INVALID_ARG);
}

// tlx_stats counts the logged-in slaves and every object received, and
// tlx_stats_devices lists them per device in device order, a resend
// included, an object of an unknown type not; a longer id is cut.
TEST_F(SyncServerTest, StatsCountSlavesAndTheObjectsOfEachDevice) {
    start();
    const std::string long_id(70, 'z');
    auto a = slave();
    auto b = slave();
    SyncPeer anonymous(port_);  // connected, never logged in
    Json::Value records = list_of({kHeat, kOther, kOos});
    ASSERT_EQ(a->insert(records), 0);
    ASSERT_EQ(a->insert(records), 0);  // a resend counts as received again
    Json::Value other = parsed(kHeat);
    other["device_id"] = "slave-0";
    Json::Value longer = parsed(kOos);
    longer["device_id"] = long_id;
    Json::Value list(Json::arrayValue);
    list.append(other);
    list.append(longer);
    ASSERT_EQ(b->insert(list), 0);

    TlxStats s;
    ASSERT_EQ(tlx_stats(&s), TLX_OK);
    EXPECT_EQ(s.sync_server_clients, 2);
    EXPECT_EQ(s.sync_objects_received, 6);
    EXPECT_EQ(s.sync_devices, 3);
    TlxDeviceStats rows[4];
    int32_t count = 0;
    ASSERT_EQ(tlx_stats_devices(rows, 4, &count), TLX_OK);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(rows[0].device_id, "slave-0");
    EXPECT_EQ(rows[0].objects_received, 1);
    EXPECT_STREQ(rows[1].device_id, "slave-1");
    EXPECT_EQ(rows[1].objects_received, 4);
    EXPECT_EQ(std::string(rows[2].device_id), long_id.substr(0, 63));
    EXPECT_EQ(rows[2].objects_received, 1);
    // Less room than devices: the first rows, and the full count.
    memset(rows, 0, sizeof rows);
    ASSERT_EQ(tlx_stats_devices(rows, 1, &count), TLX_OK);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(rows[0].device_id, "slave-0");
    EXPECT_EQ(rows[1].device_id[0], '\0');
    ASSERT_EQ(tlx_stats_devices(nullptr, 0, &count), TLX_OK);
    EXPECT_EQ(count, 3);
    struct Bad {
        TlxDeviceStats* out;
        int32_t capacity;
        int32_t* count;
    } bad[] = {{rows, 4, nullptr}, {rows, -1, &count}, {nullptr, 1, &count}};
    for (const Bad& c : bad)
        EXPECT_EQ(tlx_stats_devices(c.out, c.capacity, c.count), TLX_ERR_INVALID_ARG);

    b.reset();
    ASSERT_TRUE(tlx_test::wait_until(
        [] {
            TlxStats now;
            return tlx_stats(&now) == TLX_OK && now.sync_server_clients == 1;
        },
        5000));
}

// With the writer paused the commit cannot happen within 300 ms, so the first insert gets an error
// although its object stays queued. The resend must attach to that queued batch: a second queueing
// would give a sum of 6 instead of 3.
TEST_F(SyncServerTest, PausedWriterPastTheTimeOutIsAnErrorAndTheResendWaitsForTheSameBatch) {
    tlx::SyncServerTimings t = fast();
    t.commit_ms = 300;
    start(t);
    auto p = slave();
    tlx_pause_resume_db_write(1);
    Json::Value records = list_of({kHeat});
    EXPECT_NE(p->insert(records), 0);
    tlx_pause_resume_db_write(0);
    // The resend finds its object queued in a batch that now commits: it is
    // acknowledged without being queued a second time.
    ASSERT_EQ(p->insert(records), 0);
    EXPECT_EQ(count("select sum(sum_stops) from summary_heatmap_day"), "3");
}

// A master killed after its writer committed a batch but before the slave
// got the reply (stood for by a stop, a close and a reopen, with the
// server's memory of pending batches gone): the slave's resend is
// acknowledged and stored once, faces included.
TEST_F(SyncServerTest, ResendAfterTheMasterRestartedIsAcknowledgedAndStoredOnce) {
    start();
    Json::Value records = list_of({kHeat, kOos});
    records.append(parsed(
        R"({"obj_type":1,"device_id":"slave-1","cam_idx":3,"localtime":"2024-02-10 10:05:07",
            "face_uuid":"3f2b8a10-1c2d-4e5f-8a9b-0c1d2e3f4a5b","age":34,"gender":2,
            "face_group_id":10000,"location":1,"confidence":87,"recognition_time_msec":120})"));
    ASSERT_EQ(slave()->insert(records), 0);
    EXPECT_EQ(count("select count(*) from SYNC_RECEIVED where DEVICE_ID = 'slave-1'"), "3");

    tlx::StopSyncDBSvr();
    tlx_close_db();
    tlx::clear_sync_resend_memory();
    tlx_test::open_as(db(), kMaster);
    start();
    ASSERT_EQ(slave()->insert(records), 0);
    EXPECT_EQ(count("select sum(sum_stops) from summary_heatmap_day"), "3");
    EXPECT_EQ(count("select count(*) from OOS_ALARM_LOG"), "1");
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG"), "1");
    EXPECT_EQ(count("select count(*) from SYNC_RECEIVED"), "3");

    // The host's own face reuses the released face command: it carries no
    // origin and leaves no row.
    FaceRecordA own;
    memset(&own, 0, sizeof own);
    snprintf(own.device_id, sizeof own.device_id, "%s", kMaster);
    own.group = 10000;
    own.place = TLX_FACE_PLACE_IN;
    own.time = tlx_test::caller_time(2024, 2, 10, 10, 6, 0, 6, 0);
    ASSERT_EQ(tlx_face_record_updateU8(&own), 0);
    ASSERT_EQ(tlx_wait_stored(5000), 0);
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG"), "2");
    EXPECT_EQ(count("select count(*) from SYNC_RECEIVED"), "3");
}

// A batch whose commit fails takes the objects' rows with it: the slave is
// told to send again, and the resend is stored once.
TEST_F(SyncServerTest, FailedCommitRollsBackTheRecordsAndTheirMemoryTogether) {
    {
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
        tlx::CppSQLite3DB& c = *tlx::engine().connection;
        c.execDML("create table parent(id integer primary key)");
        c.execDML(
            "create table child(pid integer references parent(id) deferrable initially "
            "deferred)");
        c.execDML(
            "create trigger broken after insert on OOS_ALARM_LOG begin insert into child "
            "values(424242); end");
        c.execDML("PRAGMA foreign_keys=ON");
    }
    start();
    auto p = slave();
    EXPECT_EQ(p->insert(list_of({kOos})), 10);
    EXPECT_EQ(count("select count(*) from OOS_ALARM_LOG"), "0");
    EXPECT_EQ(count("select count(*) from SYNC_RECEIVED"), "0");

    {
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
        tlx::engine().connection->execDML("drop trigger broken");
    }
    Json::Value records = list_of({kHeat, kOos});
    ASSERT_EQ(p->insert(records), 0);
    ASSERT_EQ(p->insert(records), 0);
    EXPECT_EQ(count("select count(*) from OOS_ALARM_LOG"), "1");
    EXPECT_EQ(count("select sum(sum_stops) from summary_heatmap_day"), "3");
    EXPECT_EQ(count("select count(*) from SYNC_RECEIVED"), "2");
}

// Rows older than seven days go at the first insert_record of a process
// (then at most hourly); the look-up itself ignores them.
TEST_F(SyncServerTest, MemoryOlderThanSevenDaysIsPruned) {
    int64_t week_ago = static_cast<int64_t>(time(nullptr)) - tlx::kSyncResendMemorySec;
    auto put_row = [&](const char* sql, int64_t when) {
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
        auto st = tlx::engine().connection->compileStatement(sql);
        st.bind(1, when);
        st.execDML();
    };
    const char* insert_row = "insert into SYNC_RECEIVED values('slave-2', ?, ?)";
    {
        std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
        for (int64_t when : {week_ago - 60, week_ago + 3600}) {
            auto st = tlx::engine().connection->compileStatement(insert_row);
            st.bind(1, when);
            st.bind(2, when);
            st.execDML();
        }
    }
    start();
    auto p = slave();
    Json::Value records = list_of({kOos});
    ASSERT_EQ(p->insert(records), 0);
    EXPECT_EQ(count("select group_concat(OBJ_HASH - " + std::to_string(week_ago) +
                    ") from SYNC_RECEIVED where DEVICE_ID = 'slave-2'"),
              "3600");
    EXPECT_EQ(count("select count(*) from SYNC_RECEIVED where DEVICE_ID = 'slave-1'"), "1");

    // An object stored longer ago than that counts as new.
    put_row("update SYNC_RECEIVED set UTC_TIMESTAMP = ? where DEVICE_ID = 'slave-1'",
            week_ago - 60);
    ASSERT_EQ(p->insert(records), 0);
    EXPECT_EQ(count("select count(*) from OOS_ALARM_LOG"), "2");
    EXPECT_EQ(count("select count(*) from SYNC_RECEIVED where DEVICE_ID = 'slave-1' and "
                    "UTC_TIMESTAMP > " +
                    std::to_string(week_ago)),
              "1");
}

TEST_F(SyncServerTest, RecordsWhileTheEngineIsClosedAreRefused) {
    start();
    // Close stops the server; a configuration load can start it again
    // before the engine has its connection.
    tlx_close_db();
    // Port 0 gives the new server a port of its own choice, so port_ is refreshed here before
    // slave() connects.
    start();
    auto p = slave();
    // The login still works without an open engine; the records are what gets refused. A non-zero
    // code tells the slave that nothing was stored.
    EXPECT_EQ(p->insert(list_of({kHeat})), 7);
}

TEST_F(SyncServerTest, PicturesOwnDeviceIdAndFaces) {
    start();
    auto p = slave();
    std::string pic = tlx::base64_encode(std::string("jpeg bytes"));
    Json::Value records(Json::arrayValue);
    // The base for three records that differ in alarm_type (2, 3 and 4), so each query below picks
    // out exactly one of them.
    Json::Value good = parsed(
        R"({"obj_type":7,"device_id":"slave-1","cam_idx":6,"localtime":"2024-02-10 10:05:07",
            "alarm_type":2,"snapshot_name":"a.jpg"})");
    good["snapshot_64"] = pic;
    Json::Value escape = good;
    // Backslashes count as separators too, even though they are ordinary characters in a Linux
    // file name. The record is still accepted, but without a stored picture.
    escape["snapshot_name"] = "..\\..\\evil.jpg";
    escape["alarm_type"] = 3;
    Json::Value own = good;
    // A record carrying the master's own id is left out, yet the batch as a whole is still
    // answered with 0.
    own["device_id"] = kMaster;
    own["alarm_type"] = 4;
    records.append(good);
    records.append(escape);
    records.append(own);
    // A face of group 10000 is recorded without a lookup; one of group 1 that
    // the master does not know is skipped.
    records.append(parsed(
        R"({"obj_type":1,"device_id":"slave-1","cam_idx":3,"localtime":"2024-02-10 10:05:07",
            "face_uuid":"3f2b8a10-1c2d-4e5f-8a9b-0c1d2e3f4a5b","age":34,"gender":2,
            "face_group_id":10000,"location":1,"confidence":87,"recognition_time_msec":120})"));
    records.append(parsed(
        R"({"obj_type":1,"device_id":"slave-1","cam_idx":3,"localtime":"2024-02-10 10:05:08",
            "face_uuid":"00000000-1c2d-4e5f-8a9b-0c1d2e3f4a5b","age":34,"gender":2,
            "face_group_id":1,"location":1,"confidence":87,"recognition_time_msec":120})"));
    ASSERT_EQ(p->insert(records), 0);

    // The path is built from the record: device_id, then cam_idx 6 as Cam06, then month and day of
    // localtime (02-10) as 0210, then snapshot_name.
    std::string stored = path("DB/Face/slave-1/Cam06/0210/a.jpg");
    EXPECT_EQ(tlx::read_whole_file(stored), "jpeg bytes");
    EXPECT_EQ(count("select SNAPSHOT_PATH from SUSPECT_LOG where ALARM_TYPE = 2"), stored);
    EXPECT_EQ(count("select SNAPSHOT_PATH from SUSPECT_LOG where ALARM_TYPE = 3"), "");
    EXPECT_FALSE(tlx::file_exists(path("DB/Face/evil.jpg")));
    EXPECT_FALSE(tlx::file_exists(path("evil.jpg")));
    EXPECT_EQ(count("select count(*) from SUSPECT_LOG where ALARM_TYPE = 4"), "0");
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG"), "1");
}

// The object a slave sends for a face it saw (at the door by default).
Json::Value slave_face(const std::string& uuid, int group, const std::string& localtime,
                       int place = TLX_FACE_PLACE_IN) {
    Json::Value o = parsed(
        R"({"obj_type":1,"device_id":"slave-1","cam_idx":3,"age":34,"gender":2,
            "confidence":87,"recognition_time_msec":120,"snapshot_name":"f.jpg"})");
    o["face_uuid"] = uuid;
    o["face_group_id"] = group;
    o["location"] = place;
    o["localtime"] = localtime;
    o["snapshot_64"] = tlx::base64_encode(std::string("face bytes"));
    return o;
}

TEST_F(SyncServerTest, SlaveFacesNeverChangeTheMastersGroups) {
    const std::string known = "11111111-2222-3333-4444-555555555555";
    void* h = tlx2_open_db(db().c_str());
    ASSERT_NE(h, nullptr);
    FaceEnrollData d;
    memset(&d, 0, sizeof d);
    snprintf(d.face_uuid, sizeof d.face_uuid, "%s", known.c_str());
    d.group = 7;
    snprintf(d.name, sizeof d.name, "Ann");
    ASSERT_EQ(tlx2_face_enroll_data_update(h, &d), 0);
    tlx2_close_db(h);
    tlx_refresh_face_cache(known.c_str());
    start();
    auto p = slave();
    // The slave knows the face under other groups; each sighting is still
    // recorded, under the group the master knows it by, at every place that
    // writes the registry.
    struct Case {
        int group;
        int place;
        const char* localtime;
    } cases[] = {
        {5, TLX_FACE_PLACE_IN, "2024-02-10 10:05:07"},
        {300, TLX_FACE_PLACE_COUNTER, "2024-02-10 10:35:07"},
        {300, TLX_FACE_PLACE_OUT, "2024-02-10 10:45:07"},
        {300, TLX_FACE_PLACE_IN, "2024-02-10 12:05:07"},
    };
    int rows = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.group << " at " << c.place);
        Json::Value records(Json::arrayValue);
        records.append(slave_face(known, c.group, c.localtime, c.place));
        ASSERT_EQ(p->insert(records), 0);
        EXPECT_EQ(count("select FACE_GROUP from FACE_DATA where FACE_UUID = '" + known + "'"), "7");
        EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG"), std::to_string(++rows));
    }
    EXPECT_EQ(tlx::tlx_query_face_extra_data8(known).group_id, 7);
}

TEST_F(SyncServerTest, DisabledFaceLogDiscardsSlaveFacesAndTheirPictures) {
    auto cfg = std::make_shared<tlx::Config>(*tlx::config());
    cfg->disable_face_log = 1;
    tlx::publish_config(cfg);
    start();
    auto p = slave();
    Json::Value records(Json::arrayValue);
    records.append(
        slave_face("3f2b8a10-1c2d-4e5f-8a9b-0c1d2e3f4a5b", 10000, "2024-02-10 10:05:07"));
    records.append(parsed(kHeat));  // other kinds still go through
    ASSERT_EQ(p->insert(records), 0);
    EXPECT_EQ(count("select sum(sum_stops) from summary_heatmap_day"), "3");
    EXPECT_EQ(count("select count(*) from FACE_RECOGNITION_LOG"), "0");
    EXPECT_FALSE(tlx::folder_exists(path("DB/Face")));
}

TEST_F(SyncServerTest, ReceivedPicturesGoUnderTheApplicationFolderWhereverTheDatabaseIs) {
    tlx_close_db();
    ASSERT_EQ(tlx::make_folders(path("store")), 0);
    tlx_test::open_as(path("store/retail.db"), kMaster);
    start();
    auto p = slave();
    Json::Value alarm = parsed(
        R"({"obj_type":7,"device_id":"slave-1","cam_idx":6,"localtime":"2024-02-10 10:05:07",
            "alarm_type":2,"snapshot_name":"a.jpg"})");
    alarm["snapshot_64"] = tlx::base64_encode(std::string("jpeg bytes"));
    Json::Value records(Json::arrayValue);
    records.append(alarm);
    records.append(
        slave_face("3f2b8a10-1c2d-4e5f-8a9b-0c1d2e3f4a5b", 10000, "2024-02-10 10:05:07"));
    ASSERT_EQ(p->insert(records), 0);
    std::string store = path("store/retail.db");
    EXPECT_EQ(tlx::read_whole_file(path("DB/Face/slave-1/Cam06/0210/a.jpg")), "jpeg bytes");
    EXPECT_EQ(tlx::read_whole_file(path("DB/Face/slave-1/Cam03/0210/f.jpg")), "face bytes");
    EXPECT_EQ(tlx_test::query_one(store, "select SNAPSHOT_PATH from SUSPECT_LOG"),
              path("DB/Face/slave-1/Cam06/0210/a.jpg"));
    EXPECT_FALSE(tlx::folder_exists(path("store/Face")));
}

TEST_F(SyncServerTest, StatusCountsEveryConnectionAndListsLoggedInSlaves) {
    start();
    auto status = [] {
        Json::Value v;
        tlx::sync_json_parse(tlx::read_whole_file(tlx::sync_status_path()), &v);
        return v;
    };
    auto shows = [&](int connections, int listed) {
        return wait_until(
            [&] {
                Json::Value v = status();
                return v["client_count"] == connections &&
                       static_cast<int>(v["clients"].size()) == listed;
            },
            5000);
    };
    auto idle = std::make_unique<SyncPeer>(port_);  // connected, never logs in
    EXPECT_TRUE(shows(1, 0)) << status();
    auto s1 = slave();
    EXPECT_TRUE(shows(2, 1)) << status();
    // A face-comparison client counts as a connection but is not listed.
    SyncPeer cmp(port_);
    ASSERT_EQ(cmp.binary(tlx_test::bin_login(kUser, kPassword, 1)).size(), 20u);
    EXPECT_TRUE(shows(3, 1)) << status();
    idle.reset();
    EXPECT_TRUE(shows(2, 1)) << status();
    s1.reset();
    EXPECT_TRUE(shows(1, 0)) << status();
    EXPECT_EQ(status()["type"], 2);
}

TEST_F(SyncServerTest, SnapshotNamesThatAreNotOnePathComponentStoreNothing) {
    std::string b64 = tlx::base64_encode(std::string("x"));
    struct tm t {};
    // tm_mon counts from 0, so 1 is February.
    t.tm_mon = 1;
    t.tm_mday = 10;
    // Each bad name is tried in both places, as the file name and as the device id, because both
    // become components of the stored path.
    for (const char* name : {"..", ".", "a/b.jpg", "a\\b.jpg", "c:x.jpg", ""}) {
        EXPECT_EQ(tlx::save_snapshot("slave-1", 0, t, name, b64), "") << name;
        EXPECT_EQ(tlx::save_snapshot(name, 0, t, "ok.jpg", b64), "") << name;
    }
    // 300 characters exceed the 255-byte limit that common file systems put on one name.
    EXPECT_EQ(tlx::save_snapshot("slave-1", 0, t, std::string(300, 'a'), b64), "");
    // The folder itself must not exist, so names have to be checked before any directory is
    // created.
    EXPECT_FALSE(tlx::folder_exists(path("DB/Face")));
}

TEST_F(SyncServerTest, BinaryLoginRefusedAndGroupsBeforeLogin) {
    LogCapture logs;
    start();
    {
        SyncPeer p(port_);
        std::string reply = p.binary(tlx_test::bin_login(kUser, "bad", 3));
        ASSERT_EQ(reply.size(), 20u);
        // 20 bytes are the 16-byte header plus a 4-byte little-endian result, here 0x64 = 100. The
        // explicit length 4 is needed because the literal contains NUL bytes.
        EXPECT_EQ(reply, tlx_test::bin_header(20, 0x100) + std::string("\x64\0\0\0", 4));
        EXPECT_TRUE(p.closed_within(2000));
    }
    SyncPeer p(port_);
    ASSERT_TRUE(p.send_frame(2, tlx_test::bin_get_groups()));
    EXPECT_TRUE(p.closed_within(2000));
    EXPECT_TRUE(logs.contains("handle_binary_command: RDB_CMD_COMPARE_FACE: Not logined"));
}

TEST_F(SyncServerTest, GroupListAndCompareRepliesAreByteExact) {
    // The groups are written through a handle of their own and that handle is closed before the
    // server starts.
    void* h = tlx2_open_db(db().c_str());
    ASSERT_NE(h, nullptr);
    FaceGroupRecord groups[3] = {};
    for (int i = 0; i < 3; ++i) {
        groups[i].group_id = 10 + i;
        snprintf(groups[i].name, sizeof groups[i].name, "group %d", i);
        snprintf(groups[i].display_name, sizeof groups[i].display_name, "Shown %d", i);
        snprintf(groups[i].display_color, sizeof groups[i].display_color, "#00000%d", i);
    }
    ASSERT_EQ(tlx2_face_group_list_set(h, groups, 3), 0);
    tlx2_close_db(h);
    start();
    SyncPeer p(port_);
    std::string login = p.binary(tlx_test::bin_login(kUser, kPassword, 1));
    ASSERT_EQ(login, tlx_test::bin_header(20, 0x100) + std::string(4, '\0'));

    std::string list = p.binary(tlx_test::bin_get_groups());
    // 16 bytes of header, 4 of result, 4 of count and 20 fixed slots of 264 bytes: 24 + 5280 =
    // 5304. The size does not depend on how many groups exist.
    ASSERT_EQ(list.size(), 5304u);
    EXPECT_EQ(list.substr(0, 16), tlx_test::bin_header(5304, 0x102));
    EXPECT_EQ(tlx_test::le32(list, 16), 0u);
    EXPECT_EQ(tlx_test::le32(list, 20), 3u);
    for (int i = 0; i < 3; ++i) {
        // Within a slot the id is at 0, the name at 4, the display name at 124 and the colour at
        // 244. Group 2, for example, starts at 24 + 528 = 552.
        size_t at = 24 + 264 * i;
        EXPECT_EQ(tlx_test::le32(list, at), 10u + i);
        EXPECT_EQ(std::string(list.c_str() + at + 4), "group " + std::to_string(i));
        EXPECT_EQ(std::string(list.c_str() + at + 124), "Shown " + std::to_string(i));
        EXPECT_EQ(std::string(list.c_str() + at + 244), "#00000" + std::to_string(i));
    }
    // The 17 unused slots must be zero, so no leftover memory goes out in them.
    EXPECT_EQ(list.substr(24 + 3 * 264), std::string(17 * 264, '\0'));

    // No comparer: no match, 5056 bytes.
    std::string none = p.binary(tlx_test::bin_compare(std::string(512, 'f')));
    // 16 bytes of header, 8 bytes of result and counts, and one all-zero entry of 5032 bytes.
    ASSERT_EQ(none.size(), 5056u);
    EXPECT_EQ(none.substr(0, 16), tlx_test::bin_header(5056, 0x101));
    EXPECT_EQ(none.substr(16), std::string(5040, '\0'));
}

TEST_F(SyncServerTest, CompareWithMatchesCarriesEntriesPicturesAndCachedExtraData) {
    // Only the first id gets extra data and pictures; the second shows what an entry looks like
    // without them.
    const std::string known = "11111111-2222-3333-4444-555555555555";
    const std::string other = "66666666-7777-8888-9999-000000000000";
    void* h = tlx2_open_db(db().c_str());
    ASSERT_NE(h, nullptr);
    FaceExtraInfo info = {};
    snprintf(info.id, sizeof info.id, "ID-1");
    snprintf(info.id2, sizeof info.id2, "ID-2");
    snprintf(info.name, sizeof info.name, "Ann");
    ASSERT_EQ(tlx2_face_extra_data_set(h, known.c_str(), &info), 0);
    tlx2_close_db(h);
    tlx_test::write_file("DB/enroll_pic/" + known + "/enroll.jpg", "ENROLL");
    tlx_test::write_file("DB/enroll_pic/" + known + "/personal.jpg", "WELCOME!");

    tlx::FfcRequest seen;
    // The callback captures locals by reference and runs for the server. The test reads seen only
    // after the reply has arrived, when the callback has already returned.
    tlx::set_ffc_comparer([&](const tlx::FfcRequest& req, tlx::FfcResult& res) {
        seen = req;
        res.face_count = 7;  // more than the result holds: clamped to 5
        res.extra = -2;
        res.matches[0].uuid = known;
        // Given as UTF-16 here; the reply is compared with a narrow string, so the name is
        // converted on the way out.
        res.matches[0].name = u"Ann Émile";
        res.matches[0].values[0] = 91;
        res.matches[0].values[1] = -1;
        res.matches[0].values[2] = 3;
        res.matches[0].features = std::string(100, 'z');
        for (int i = 1; i < 5; ++i) res.matches[i].uuid = other;
        // Even with a non-zero return value the reply is expected to carry the matches.
        return -9;
    });
    start();
    SyncPeer p(port_);
    ASSERT_EQ(p.binary(tlx_test::bin_login(kUser, kPassword, 1)).size(), 20u);
    std::string r = p.binary(tlx_test::bin_compare("feat", 77));
    EXPECT_EQ(seen.features, "feat");
    EXPECT_EQ(seen.threshold, 77);
    EXPECT_EQ(seen.option, 7);

    std::string enc;
    tlx::encipher_picture(tlx::picture_key(), "ENROLL", enc);
    // The fixed part, the enciphered enrolment picture and the 8 plain bytes of "WELCOME!". Only
    // the first picture is enciphered, and the comparison needs enciphering to give the same bytes
    // each time.
    size_t first = 5032 + enc.size() + 8;
    // 24 bytes come before the entries, then the first entry, four entries without pictures, and a
    // closing all-zero entry of 5032 bytes: 24 + 5032 = 5056 plus the rest.
    ASSERT_EQ(r.size(), 5056 + first + 4 * 5032);
    EXPECT_EQ(tlx_test::le32(r, 4), r.size());
    // Two signed 16-bit values share this word: the count in the low half, clamped from 7 to 5,
    // and extra in the high half. The casts restore the sign of -2.
    EXPECT_EQ(static_cast<int16_t>(tlx_test::le32(r, 20) & 0xffff), 5);
    EXPECT_EQ(static_cast<int16_t>(tlx_test::le32(r, 20) >> 16), -2);
    std::string e = r.substr(24, first);
    EXPECT_EQ(tlx_test::le32(e, 0), first);
    EXPECT_EQ(std::string(e.c_str() + 4), known);
    EXPECT_EQ(std::string(e.c_str() + 44), "Ann Émile");
    EXPECT_EQ(tlx_test::le32(e, 164), 91u);
    EXPECT_EQ(static_cast<int32_t>(tlx_test::le32(e, 168)), -1);
    // Length of the features, whose bytes start at 180, right behind it.
    EXPECT_EQ(tlx_test::le32(e, 176), 100u);
    EXPECT_EQ(e.substr(180, 100), std::string(100, 'z'));
    EXPECT_EQ(std::string(e.c_str() + 4372), "ID-1");
    EXPECT_EQ(std::string(e.c_str() + 4628), "ID-2");
    EXPECT_EQ(tlx_test::le32(e, 4888), enc.size());
    EXPECT_EQ(std::string(e.c_str() + 4896), "enroll.jpg.enc");
    EXPECT_EQ(tlx_test::le32(e, 4960), 8u);
    EXPECT_NE(tlx_test::le32(e, 4964), 0u);
    EXPECT_EQ(std::string(e.c_str() + 4968), "personal.jpg");
    EXPECT_EQ(e.substr(5032), enc + "WELCOME!");
    // A match without pictures: the fixed part with empty picture names filled in.
    std::string e2 = r.substr(24 + first, 5032);
    EXPECT_EQ(tlx_test::le32(e2, 0), 5032u);
    // Without a picture the name has no .enc ending, unlike the enciphered one above.
    EXPECT_EQ(std::string(e2.c_str() + 4896), "enroll.jpg");
    EXPECT_EQ(r.substr(r.size() - 5032), std::string(5032, '\0'));

    // The extra data is cached until the refresh hook drops it.
    snprintf(info.id, sizeof info.id, "ID-NEW");
    h = tlx2_open_db(db().c_str());
    ASSERT_EQ(tlx2_face_extra_data_set(h, known.c_str(), &info), 0);
    tlx2_close_db(h);
    r = p.binary(tlx_test::bin_compare("feat"));
    // The database already holds ID-NEW, but the cached copy still answers. Offset 24 is the first
    // entry and 4372 the id within it.
    EXPECT_EQ(std::string(r.c_str() + 24 + 4372), "ID-1");
    tlx::face_cache_refresh(known);
    r = p.binary(tlx_test::bin_compare("feat"));
    EXPECT_EQ(std::string(r.c_str() + 24 + 4372), "ID-NEW");
}

TEST_F(SyncServerTest, IdleConnectionClosesWhileAPingingOneStays) {
    tlx::SyncServerTimings t = fast();
    t.idle_ms = 300;
    start(t);
    auto idle = slave();
    auto pinging = slave();
    // Eight rounds with 100 ms of sleep take at least 800 ms, well over the 300 ms idle limit, so
    // the connection survives only if its pings count as activity.
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(pinging->send_raw(tlx_test::raw_header(9, 0)));
        uint8_t op = 0;
        std::string payload;
        ASSERT_TRUE(pinging->recv_frame(op, payload));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(idle->closed_within(1000));
    Json::Value reply;
    EXPECT_TRUE(pinging->exchange(R"({"cmd":"get_time"})", reply));
}

TEST_F(SyncServerTest, RestartOnANewPortEndsTheConnectionsAndListensThere) {
    LogCapture logs;
    start();
    auto p = slave();
    // The same configuration again is a success that changes nothing; port 0 is compared as
    // configured, not as the port actually in use.
    EXPECT_EQ(tlx::StartSyncDBSvr(conf(0)), 0);
    EXPECT_TRUE(logs.contains("StartSyncDBSvr: conf not changed"));

    // A free port for the new configuration.
    int probe = tlx::create_listen_socket(0);
    ASSERT_GE(probe, 0);
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(probe, reinterpret_cast<sockaddr*>(&sa), &len);
    int next = ntohs(sa.sin_port);
    tlx::close_socket(probe);

    ASSERT_EQ(tlx::StartSyncDBSvr(conf(next)), 0);
    EXPECT_TRUE(p->closed_within(2000));
    EXPECT_EQ(tlx::sync_server_port(), next);
    // The server was started without start(), so slave() needs the new port set by hand.
    port_ = next;
    auto again = slave();
    EXPECT_EQ(again->insert(list_of({kHeat})), 0);
}

TEST_F(SyncServerTest, HostilePeersLeaveTheServerBoundedAndResponsive) {
    tlx::SyncServerLimits l;
    l.max_clients = 40;
    l.max_pending = 8;
    start(fast(), l);
    // 200 connections that never log in.
    std::vector<std::unique_ptr<SyncPeer>> idle;
    // Paced a little: the listening backlog is 5, and connects that find it
    // full wait a second for their next attempt.
    for (int i = 0; i < 200; ++i) {
        idle.push_back(std::make_unique<SyncPeer>(port_));
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    EXPECT_LE(tlx::sync_server_connections(), l.max_clients);
    // A frame of 10485760 bytes, and one just over the bound before login,
    // are refused without their payload.
    for (uint32_t n : {10485760u, 8192u}) {
        SyncPeer big(port_);
        // Only the header is sent, announcing n bytes that never follow, so the close must be
        // decided from the length alone.
        ASSERT_TRUE(big.send_raw(tlx_test::raw_header(1, n)));
        EXPECT_TRUE(big.closed_within(2000)) << n;
    }
    // A slow-loris sender: a header byte now and then.
    {
        SyncPeer slow(port_);
        // One byte of a 5-byte header, then silence. The server must give up on the unfinished
        // frame; fast() sets frame_ms to 500.
        ASSERT_TRUE(slow.send_raw(std::string(1, '\x01')));
        EXPECT_TRUE(slow.closed_within(2000));
    }
    // Random bytes.
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
        SyncPeer noise(port_);
        std::string bytes(64 + i * 13, '\0');
        for (char& c : bytes) c = static_cast<char>(rng());
        // The result is ignored, since the server may close the connection while the bytes are
        // still being sent.
        noise.send_raw(bytes);
        EXPECT_TRUE(noise.closed_within(3000)) << i;
    }
    // A real slave still gets in and is served.
    auto p = slave();
    EXPECT_EQ(p->insert(list_of({kHeat})), 0);
    EXPECT_LE(tlx::sync_server_connections(), l.max_clients);
    idle.clear();
    // The one connection left is the logged-in slave p; the count falls with a delay, hence the
    // wait.
    EXPECT_TRUE(wait_until([] { return tlx::sync_server_connections() == 1; }, 5000));
}

TEST_F(SyncServerTest, StopEndsAConnectionWhosePeerStoppedReading) {
    start();
    SyncPeer p(port_);
    ASSERT_EQ(p.binary(tlx_test::bin_login(kUser, kPassword, 1)).size(), 20u);
    // A small receive buffer fills early. 400 replies of 5304 bytes are about 2.1 MB, none of
    // which this peer reads.
    int small = 4096;
    setsockopt(p.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    // Group lists pile up unread until the master's sends block.
    std::string req = tlx_test::raw_frame(2, tlx_test::bin_get_groups());
    for (int i = 0; i < 400; ++i) p.send_raw(req);
    // Gives the server time to fill the buffers and get stuck in a send before the stop is asked
    // for.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(tlx::StopSyncDBSvr(), 0);
    // Well before the 10-second bound of one blocked send.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    EXPECT_EQ(tlx::sync_server_connections(), 0);
}

TEST_F(SyncServerTest, SlaveClientKeepsItsObjectUntilTheMasterCommitted) {
    tlx::SyncServerTimings t = fast();
    t.commit_ms = 300;
    start(t);
    tlx::SyncStoreOps ops;
    ops.open = tlx::InitSyncObjDB;
    ops.close = tlx::CloseSyncObjDB;
    ops.get = tlx::GetSyncObj;
    ops.del = tlx::DelSyncObj;
    ops.recycle = tlx::RecycleSyncObj;
    // The device and camera hooks return empty entries, while the store calls are the real ones,
    // so the heatmap record is the object under test.
    ops.device_object = [](const tlx::SyncConf&) { return tlx::SyncObjEntry(); };
    ops.camera_object = [](const tlx::SyncCameraEntry&) { return tlx::SyncObjEntry(); };
    ops.new_object = &tlx::sync_new_object_event();
    tlx::set_sync_store(ops);
    tlx::SyncTimings st;
    st.retry_ms = 100;
    st.idle_ms = 100;
    tlx::set_sync_timings(st);
    ASSERT_EQ(tlx::InitSyncObjDB(path("sync.db")), tlx::SYNC_OK);
    int32_t hash = 0;
    ASSERT_EQ(tlx::InsertSyncObj(10, tlx::sync_json_text(parsed(kHeat)), &hash), tlx::SYNC_OK);
    // Closed again because the client opens the store itself through ops.open. The type 10 passed
    // above matches the obj_type in kHeat.
    ASSERT_EQ(tlx::CloseSyncObjDB(), tlx::SYNC_OK);

    LogCapture logs;
    // Paused before the client starts, so its first batch cannot commit before the 300 ms run out.
    tlx_pause_resume_db_write(1);
    tlx::SyncConf c = conf(port_);
    c.addr = "127.0.0.1";
    c.device_id = "slave-1";
    ASSERT_EQ(tlx::StartSyncObj(c), 0);
    // This log line marks the point where the batch has reached the master; the slave must still
    // hold its object then.
    ASSERT_TRUE(wait_until(
        [&] { return logs.contains_prefix("handle_json_command: records of batch"); }, 5000));
    std::vector<tlx::SyncObjEntry> left;
    ASSERT_EQ(tlx::GetSyncObj(10, left), tlx::SYNC_OK);
    EXPECT_EQ(left.size(), 1u);

    tlx_pause_resume_db_write(0);
    EXPECT_TRUE(wait_until(
        [&] { return tlx::GetSyncObj(10, left) == tlx::SYNC_OK && left.empty(); }, 10000));
    tlx::StopSyncObj();
    // The sum is still 3 even when the object was sent more than once.
    EXPECT_EQ(count("select sum(sum_stops) from summary_heatmap_day"), "3");
}

}  // namespace
