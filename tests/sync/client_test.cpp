// The slave's sync client against a fake master on loopback, with the store
// calls bound to an in-memory store that checks every deletion.
#include "sync/client.h"

#include <sqlite3.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <set>

#include "core/util/util.h"
#include "support/fake_master.h"
#include "support/fault_vfs.h"
#include "support/support.h"
#include "sync/transport.h"

namespace {

using tlx_test::FakeMaster;

// In-memory store in insertion order. A deletion is checked against what the
// master acknowledged: deleting an object the master never acknowledged is
// recorded as a fault.
class MemStore {
  public:
    // The master is borrowed. With a null one nothing counts as acknowledged, so every deletion
    // would be recorded as wrong.
    explicit MemStore(FakeMaster* master) : master_(master) {}
    // The client holds calls into this store: it stops before the store goes.
    ~MemStore() { EXPECT_EQ(tlx::StopSyncObj(), 0); }
    // Takes the lock because del reads master_ from the client's thread.
    void set_master(FakeMaster* master) {
        std::lock_guard<std::mutex> lock(mu_);
        master_ = master;
    }
    tlx::Event signal{true, false};

    // Each object gets a new hash, counting up from 1, by which del finds it. The lock is released
    // before the signal is set, so a client that wakes does not have to wait for it.
    void add(const std::string& content) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            objs_.push_back({content, next_hash_++});
        }
        signal.set();
    }
    void add_objects(int n, int from = 0) {
        for (int i = from; i < from + n; ++i)
            add("{\"obj_type\":10,\"seq\":" + std::to_string(i) + "}");
    }
    size_t size() {
        std::lock_guard<std::mutex> lock(mu_);
        return objs_.size();
    }
    std::vector<int> fetch_sizes() {
        std::lock_guard<std::mutex> lock(mu_);
        return fetches_;
    }
    std::vector<std::string> wrong_deletes() {
        std::lock_guard<std::mutex> lock(mu_);
        return wrong_;
    }
    int opens() { return opens_; }
    std::vector<int64_t> cutoffs() {
        std::lock_guard<std::mutex> lock(mu_);
        return cutoffs_;
    }

    // The callbacks hold this and new_object points at signal, so the store has to outlive the
    // client; the destructor stops the client for that reason.
    tlx::SyncStoreOps ops() {
        tlx::SyncStoreOps o;
        o.open = [this](const std::string&) {
            ++opens_;
            return 0;
        };
        o.close = [] { return 0; };
        o.get = [this](int max, std::vector<tlx::SyncObjEntry>& out) {
            std::lock_guard<std::mutex> lock(mu_);
            // Takes at most max objects from the front, the oldest, and leaves them in place:
            // until del removes them, the next fetch returns them again.
            out.assign(objs_.begin(), objs_.begin() + std::min<size_t>(max, objs_.size()));
            fetches_.push_back(static_cast<int>(out.size()));
            return 0;
        };
        // Looks the object up by hash and checks it before erasing. An unknown hash changes
        // nothing and still returns 0.
        o.del = [this](int32_t hash) {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto it = objs_.begin(); it != objs_.end(); ++it) {
                if (it->hash != hash) continue;
                std::vector<std::string> acked;
                if (master_) acked = master_->acknowledged();
                Json::Value v;
                tlx::sync_json_parse(it->content, &v);
                // The stored text is parsed and written again before the search, so it is compared
                // with the master's list in the form sync_json_text gives.
                if (std::find(acked.begin(), acked.end(), tlx::sync_json_text(v)) == acked.end())
                    wrong_.push_back(it->content);
                // A wrongly deleted object is erased too, so the test runs on and reports it
                // through wrong_deletes(). The loop has to end here, as erasing invalidates the
                // iterator.
                objs_.erase(it);
                break;
            }
            return 0;
        };
        // Only notes the cutoff for the test; no object is pruned.
        o.recycle = [this](int64_t cutoff) {
            std::lock_guard<std::mutex> lock(mu_);
            cutoffs_.push_back(cutoff);
            return 0;
        };
        o.device_object = [this](const tlx::SyncConf& c) {
            std::string t = "{\"device_id\":\"" + c.device_id + "\",\"obj_type\":3}";
            // add() locks mu_ itself, so the lock below is taken only after it returns. The
            // announcement becomes an ordinary stored object with a hash, deleted like the others
            // once acknowledged.
            add(t);
            std::lock_guard<std::mutex> lock(mu_);
            return objs_.back();
        };
        o.camera_object = [this](const tlx::SyncCameraEntry& cam) {
            std::string t = "{\"cam_idx\":" + std::to_string(cam.cam_idx) + ",\"obj_type\":4}";
            add(t);
            std::lock_guard<std::mutex> lock(mu_);
            return objs_.back();
        };
        o.new_object = &signal;
        return o;
    }

  private:
    FakeMaster* master_;
    std::mutex mu_;
    std::deque<tlx::SyncObjEntry> objs_;
    int32_t next_hash_ = 1;
    std::vector<int> fetches_;
    std::vector<std::string> wrong_;
    std::vector<int64_t> cutoffs_;
    std::atomic<int> opens_{0};
};

// Short waits that let a test see time-outs, retries and pings within a few seconds. The tests
// rely on some of them: a reply delayed by 800 ms, for instance, has to miss the 500 ms of
// reply_ms. Fields not set here keep their defaults.
tlx::SyncTimings fast() {
    tlx::SyncTimings t;
    t.connect_ms = 500;
    t.retry_ms = 100;
    t.reply_ms = 500;
    t.ping_ms = 500;
    t.idle_ms = 300;
    t.slice_ms = 20;
    return t;
}

// The login test searches the log for this password, so it has to be a word that no log line would
// otherwise contain.
tlx::SyncConf conf_for(int port) {
    tlx::SyncConf c;
    c.addr = "127.0.0.1";
    c.port = port;
    c.username = "slave";
    c.password = "secret";
    c.device_id = "dev-s";
    c.device_name = "Shop";
    return c;
}

Json::Value status() {
    Json::Value v;
    tlx::sync_json_parse(tlx::read_whole_file(tlx::sync_status_path()), &v);
    return v;
}

// A missing member reads as a null value, which equals no number, so the result is false and a
// polling test simply tries again.
bool status_is(int state, int last_error) {
    Json::Value v = status();
    return v["type"] == 1 && v["state"] == state && v["last_error"] == last_error;
}

class SyncClient : public ::testing::Test {
  protected:
    void SetUp() override {
        // Notes each time the client wants to set and reports success, so the machine's own clock
        // stays as it is. The client calls this on its thread, hence the mutex.
        tlx::set_clock_setter([this](int64_t t) {
            std::lock_guard<std::mutex> lock(mu);
            clock_sets.push_back(t);
            return true;
        });
        tlx::set_sync_timings(fast());
    }
    void TearDown() override {
        // Stops the client before the setter, which uses this fixture's members, is taken away.
        // Most tests have stopped it by now; a second stop also returns 0.
        EXPECT_EQ(tlx::StopSyncObj(), 0);
        tlx::set_clock_setter(nullptr);
    }
    // The store calls are bound first, because StartSyncObj already opens the store.
    void start(MemStore& store, int port) {
        tlx::set_sync_store(store.ops());
        ASSERT_EQ(tlx::StartSyncObj(conf_for(port)), 0);
    }
    std::mutex mu;
    std::vector<int64_t> clock_sets;
};

// Two logins are refused and the third is accepted. The status file has to show state 1 with error
// 100 during the refusals, state 2 with error 0 once logged in, and state 0 after the stop.
TEST_F(SyncClient, RefusedLoginThenAcceptedWithStatusAtEachState) {
    FakeMaster m;
    m.refuse_logins = 2;
    MemStore store(&m);
    tlx_test::LogCapture logs;
    start(store, m.port());
    EXPECT_EQ(tlx::sync_client_state(), tlx::SYNC_CLIENT_RUNNING);
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.logins() >= 1; }, 5000));
    ASSERT_TRUE(tlx_test::wait_until([] { return status_is(1, 100); }, 5000));
    EXPECT_TRUE(logs.contains("runSyncObj: login to master server fail"));
    ASSERT_TRUE(tlx_test::wait_until([] { return status_is(2, 0); }, 5000));
    EXPECT_GE(m.logins(), 3);
    // Password in the request, never in the log.
    EXPECT_NE(m.login_texts()[0].find("\"password\":\"secret\""), std::string::npos);
    for (const std::string& l : logs.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    // A reconnect after losing the connection goes back through state 1,
    // keeping the last error.
    m.cut_next = true;
    store.add_objects(1);
    // Three logins brought the client in, so a fourth proves that it connected again.
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.logins() >= 4; }, 5000));
    EXPECT_EQ(tlx::StopSyncObj(), 0);
    EXPECT_TRUE(status_is(0, 0));
    EXPECT_EQ(tlx::sync_client_state(), tlx::SYNC_CLIENT_STOPPED);
}

TEST_F(SyncClient, MasterClockTakenOnlyWhenSane) {
    struct Case {
        int64_t master;
        bool set;
        bool omitted;  // the reply carries no utc_timestamp: an old time
    };
    // Read as Unix seconds, 1577836800 is the start of 2020 and 4102444800 the start of 2100, both
    // in UTC. Both are refused, so neither limit belongs to the accepted range, while 1700000000
    // lies between them and is taken.
    for (Case c : {Case{1577836800, false, false}, Case{1500000000, false, false},
                   Case{4102444800, false, false}, Case{1700000000, true, false},
                   Case{1700000000, false, true}}) {
        SCOPED_TRACE(testing::Message() << c.master << (c.omitted ? " omitted" : ""));
        FakeMaster m;
        m.master_time = c.master;
        m.omit_time = c.omitted;
        MemStore store(&m);
        store.add_objects(1);
        {
            // Empties what the previous case recorded; its client has already stopped.
            std::lock_guard<std::mutex> lock(mu);
            clock_sets.clear();
        }
        start(store, m.port());
        // The client proceeds to send either way.
        ASSERT_TRUE(tlx_test::wait_until([&] { return store.size() == 0; }, 5000));
        EXPECT_EQ(tlx::StopSyncObj(), 0);
        std::lock_guard<std::mutex> lock(mu);
        if (c.set) {
            // Only the first setting is compared, as the client may take the clock more than once.
            // The ASSERT keeps the index below from reading an empty vector.
            ASSERT_FALSE(clock_sets.empty());
            EXPECT_EQ(clock_sets[0], c.master);
        } else {
            EXPECT_TRUE(clock_sets.empty());
        }
    }
}

TEST_F(SyncClient, TwoHundredFiftyObjectsOldestFirstInBatchesOfAHundred) {
    FakeMaster m;
    MemStore store(&m);
    store.add_objects(250);
    tlx::SyncConf conf = conf_for(m.port());
    conf.cameras = {{"dev-s", 0, "Door"}, {"dev-s", 3, "Till"}};
    tlx::set_sync_store(store.ops());
    ASSERT_EQ(tlx::StartSyncObj(conf), 0);
    // 253 is one device announcement, two cameras and 250 objects. The store is waited for
    // separately, because an object is deleted only after its acknowledgement.
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.acknowledged().size() == 253; }, 10000));
    ASSERT_TRUE(tlx_test::wait_until([&] { return store.size() == 0; }, 2000));
    std::vector<std::string> got = m.acknowledged();
    // Announcements first, then the store oldest first.
    EXPECT_EQ(got[0], "{\"device_id\":\"dev-s\",\"obj_type\":3}");
    EXPECT_EQ(got[1], "{\"cam_idx\":0,\"obj_type\":4}");
    EXPECT_EQ(got[2], "{\"cam_idx\":3,\"obj_type\":4}");
    // The three announcements shift the stored objects, so seq 0 is at index 3 and seq 249 at
    // index 252.
    for (int i = 0; i < 250; ++i)
        EXPECT_EQ(got[3 + i], "{\"obj_type\":10,\"seq\":" + std::to_string(i) + "}");
    EXPECT_TRUE(store.wrong_deletes().empty());
    // All 250 objects were stored before the start, which makes the sizes exact: 100, 100, 50.
    // Announcements still in the store would have made the third fetch 53. Later fetches can
    // follow, so only the first three are compared.
    std::vector<int> f = store.fetch_sizes();
    ASSERT_GE(f.size(), 3u);
    // The announcements went before the first fetch.
    EXPECT_EQ(std::vector<int>(f.begin(), f.begin() + 3), (std::vector<int>{100, 100, 50}));
}

TEST_F(SyncClient, RefusedObjectIsKeptAndSentAgain) {
    FakeMaster m;
    // fetch_sub returns the value before the subtraction: 2 and 1 refuse seq 1, then 0 lets it
    // through, so the master receives it three times. Other objects never reach the counter, as
    // the seq test comes first.
    std::atomic<int> refusals{2};
    m.set_object_filter(
        [&](const Json::Value& o) { return !(o["seq"] == 1 && refusals.fetch_sub(1) > 0); });
    MemStore store(&m);
    store.add_objects(3);
    start(store, m.port());
    ASSERT_TRUE(tlx_test::wait_until([&] { return store.size() == 0; }, 10000));
    std::vector<std::string> rec = m.received();
    EXPECT_EQ(std::count(rec.begin(), rec.end(), "{\"obj_type\":10,\"seq\":1}"), 3);
    EXPECT_EQ(m.acknowledged().size(), 4u);  // with the device announcement
    EXPECT_TRUE(store.wrong_deletes().empty());
}

TEST_F(SyncClient, ObjectsRecordedWhileTheMasterIsDownArriveWhenItIsBack) {
    // The probe gives a port that was free a moment ago and, once the probe is gone, has no
    // listener.
    int port;
    {
        FakeMaster probe;
        port = probe.port();
    }
    MemStore store(nullptr);
    start(store, port);
    store.add_objects(20);
    // A master that cannot be reached leaves the state at 1 with last error 0, unlike a refused
    // login, which gives 100.
    ASSERT_TRUE(tlx_test::wait_until([] { return status_is(1, 0); }, 5000));
    // Long enough for several tries at the 100 ms retry step; none of them may remove an object
    // from the store.
    tlx::sleep_ms(300);
    EXPECT_EQ(store.size(), 20u);
    FakeMaster m(port);
    store.set_master(&m);
    // 21 is the 20 objects and the device announcement.
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.acknowledged().size() == 21; }, 10000));
    EXPECT_TRUE(tlx_test::wait_until([&] { return store.size() == 0; }, 2000));
}

TEST_F(SyncClient, LateReplyNeverDeletesTheWrongObject) {
    FakeMaster m;
    // The reply to one object now comes after the client has stopped waiting for it. Taken for the
    // reply to the next object, it would delete one that the master had not acknowledged, which
    // the store records.
    m.insert_delay_ms = 800;  // beyond the client's 500 ms reply wait
    MemStore store(&m);
    store.add_objects(3);
    start(store, m.port());
    // With a second object received, the first reply wait is over, and the delay can be lifted so
    // that the store drains.
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.received().size() >= 2; }, 5000));
    m.insert_delay_ms = 0;
    ASSERT_TRUE(tlx_test::wait_until([&] { return store.size() == 0; }, 10000));
    EXPECT_TRUE(store.wrong_deletes().empty());
    std::vector<std::string> acked = m.acknowledged();
    // Each object is looked for, not counted, since one whose reply came late may have been sent
    // again.
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(std::find(acked.begin(), acked.end(),
                            "{\"obj_type\":10,\"seq\":" + std::to_string(i) + "}"),
                  acked.end());
}

TEST_F(SyncClient, InvalidOrOversizedFrameFromTheMasterEndsTheConnection) {
    // In turn: a header announcing 10485760 bytes, an unknown opcode, text that is not JSON, and
    // an "error" that is a string instead of a number. The lengths 9 and 14 count the final NUL,
    // which a plain C string would lose.
    for (std::string raw : {tlx_test::raw_header(1, 10485760), tlx_test::raw_frame(7, "x"),
                            tlx_test::raw_frame(1, std::string("not json\0", 9)),
                            tlx_test::raw_frame(1, std::string("{\"error\":\"0\"}\0", 14))}) {
        FakeMaster m;
        m.inject_raw(raw);
        MemStore store(&m);
        store.add_objects(2);
        start(store, m.port());
        ASSERT_TRUE(tlx_test::wait_until([&] { return store.size() == 0; }, 10000));
        // One connection ends at the bad frame, so the objects need at least a second one.
        EXPECT_GE(m.connections(), 2);
        EXPECT_TRUE(store.wrong_deletes().empty());
        EXPECT_EQ(tlx::StopSyncObj(), 0);
    }
}

TEST_F(SyncClient, StopsWithinThreeSecondsWhileTheMasterIsUnreachableOrStalled) {
    tlx::set_sync_timings(tlx::SyncTimings());  // the real time-outs
    int port;
    {
        FakeMaster probe;
        port = probe.port();
    }
    {
        // The inner block ends this store, and with it the client, before the stalled master is
        // tried.
        MemStore store(nullptr);
        start(store, port);
        tlx::sleep_ms(200);
        int64_t t0 = tlx::tick_ms();
        EXPECT_EQ(tlx::StopSyncObj(), 0);
        // Three seconds as the test's name says, with half a second of margin.
        EXPECT_LT(tlx::tick_ms() - t0, 3500);
    }
    FakeMaster m;
    m.stall = true;
    MemStore store(&m);
    start(store, m.port());
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.connections() == 1; }, 5000));
    // Gives the client time to send and block waiting for a reply that will not come.
    tlx::sleep_ms(200);
    int64_t t0 = tlx::tick_ms();
    EXPECT_EQ(tlx::StopSyncObj(), 0);
    EXPECT_LT(tlx::tick_ms() - t0, 1000);  // the blocked receive ends at the shutdown
}

TEST_F(SyncClient, StartRestartsOnlyWhenACompareFieldChanged) {
    FakeMaster m;
    MemStore store(&m);
    start(store, m.port());
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.logins() == 1; }, 5000));
    tlx_test::LogCapture logs;
    tlx::SyncConf c = conf_for(m.port());
    c.device_desc = "other";  // not compared
    c.cameras = {{"dev-s", 1, "x"}};
    EXPECT_EQ(tlx::StartSyncObj(c), 0);
    EXPECT_TRUE(logs.contains("StartSyncObj: conf not changed"));
    // The store is opened once per real start, so opens() shows whether the client restarted:
    // still 1 here, 2 after the password change and 3 after the stop.
    EXPECT_EQ(store.opens(), 1);
    c.password = "changed";
    EXPECT_EQ(tlx::StartSyncObj(c), 0);
    EXPECT_TRUE(logs.contains("StopSyncObj: Sync main thread exited"));
    EXPECT_EQ(store.opens(), 2);
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.logins() == 2; }, 5000));
    // Stop forgets the configuration: the same one starts again afterwards.
    EXPECT_EQ(tlx::StopSyncObj(), 0);
    // Stopping a client that is already stopped succeeds as well.
    EXPECT_EQ(tlx::StopSyncObj(), 0);
    EXPECT_EQ(tlx::StartSyncObj(c), 0);
    EXPECT_EQ(store.opens(), 3);
}

TEST_F(SyncClient, FailedStoreOpeningLeavesStartingUntilTheNextStop) {
    tlx::SyncStoreOps ops;
    FakeMaster m;
    MemStore store(&m);
    ops = store.ops();
    // Only the opening is replaced. Its -2 does not reach the caller: StartSyncObj returns -1 and
    // the client never connects.
    ops.open = [](const std::string&) { return -2; };
    tlx::set_sync_store(ops);
    EXPECT_EQ(tlx::StartSyncObj(conf_for(m.port())), -1);
    EXPECT_EQ(tlx::sync_client_state(), tlx::SYNC_CLIENT_STARTING);
    EXPECT_EQ(tlx::StopSyncObj(), 0);
    EXPECT_EQ(tlx::sync_client_state(), tlx::SYNC_CLIENT_STOPPED);
    EXPECT_EQ(m.connections(), 0);
}

TEST_F(SyncClient, PrunesAndTakesTheClockAgainOnItsSchedule) {
    tlx::SyncTimings t = fast();
    t.resync_ms = 250;
    tlx::set_sync_timings(t);
    FakeMaster m;
    MemStore store(&m);
    start(store, m.port());
    // One get_time after the login, then one per schedule step.
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.get_times() >= 4; }, 5000));
    std::vector<int64_t> cut = store.cutoffs();
    ASSERT_GE(cut.size(), 3u);
    // 604800 seconds are seven days. The tolerance of 5 s covers the time between the pruning and
    // this line.
    int64_t week_ago = static_cast<int64_t>(time(nullptr)) - 604800;
    EXPECT_NEAR(static_cast<double>(cut.back()), static_cast<double>(week_ago), 5);
    EXPECT_EQ(m.connections(), 1);
}

TEST_F(SyncClient, IdleClientPingsAndWakesOnANewObject) {
    FakeMaster m;
    MemStore store(&m);
    start(store, m.port());
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.pings() >= 2; }, 5000));
    store.add_objects(1);
    ASSERT_TRUE(tlx_test::wait_until([&] { return store.size() == 0; }, 2000));
    // Still the first connection: neither the idle time nor the pings made the client connect
    // again.
    EXPECT_EQ(m.connections(), 1);
}

// With the store's own calls: sync.db is opened at start, delivered oldest
// first, emptied on the acknowledgements and closed at stop.
TEST_F(SyncClient, DeliversTheSyncObjectStore) {
    FakeMaster m;
    // An empty set of calls makes the client use its own store in place of the in-memory one.
    tlx::set_sync_store(tlx::SyncStoreOps());
    ASSERT_EQ(tlx::StartSyncObj(conf_for(m.port())), 0);
    for (int i = 0; i < 150; ++i)
        tlx::QueueSyncObj(tlx::SYNC_OBJ_HEATMAP,
                          "{\"obj_type\":10,\"seq\":" + std::to_string(i) + "}");
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.acknowledged().size() == 150; }, 10000));
    // Each record carries its number in the store and its insertion time.
    std::vector<std::string> got = m.acknowledged();
    // No device announcement comes first here, so got[i] is seq i. The store counts from 1, so seq
    // 0 has obj_idx 1.
    for (int i = 0; i < 150; ++i) {
        Json::Value v;
        ASSERT_TRUE(tlx::sync_json_parse(got[i], &v)) << got[i];
        EXPECT_EQ(v["seq"], i);
        EXPECT_EQ(v["obj_idx"], i + 1);
        EXPECT_TRUE(v["obj_timestamp"].isInt64());
    }
    std::vector<tlx::SyncObjEntry> left;
    ASSERT_TRUE(tlx_test::wait_until(
        [&] { return tlx::GetSyncObj(10, left) == tlx::SYNC_OK && left.empty(); }, 5000));
    EXPECT_EQ(tlx::StopSyncObj(), 0);
    EXPECT_EQ(tlx::GetSyncObj(10, left), tlx::SYNC_ERR_NOT_OPEN);
    EXPECT_TRUE(tlx::file_exists(tlx::path_join(tlx_test::app_dir(), "sync.db")));
}

// sync.db holding n objects {"obj_type":10,"seq":i}, written before the
// client starts.
void fill_sync_db(int n) {
    // The database is closed again at the end, because the client opens sync.db itself when it
    // starts.
    ASSERT_EQ(tlx::InitSyncObjDB(tlx::path_join(tlx_test::app_dir(), "sync.db")), tlx::SYNC_OK);
    std::vector<tlx::PendingSyncObj> objs;
    for (int i = 0; i < n; ++i)
        objs.push_back(
            {tlx::SYNC_OBJ_HEATMAP, "{\"obj_type\":10,\"seq\":" + std::to_string(i) + "}"});
    ASSERT_EQ(tlx::QueueSyncObjBatch(objs), tlx::SYNC_OK);
    ASSERT_EQ(tlx::CloseSyncObjDB(), tlx::SYNC_OK);
}

// Counts the rows in the file through a connection of its own, so acknowledged objects that still
// wait for their delete are included; sync_store_backlog() leaves those out.
int64_t rows_in_sync_db() {
    return std::stoll(tlx_test::query_one(tlx::path_join(tlx_test::app_dir(), "sync.db"),
                                          "select count(*) from SYNC_OBJ"));
}

// The seq members of objects as the master got them; each must come once.
std::set<int> seqs_once(const std::vector<std::string>& texts) {
    std::set<int> out;
    for (const std::string& t : texts) {
        Json::Value v;
        EXPECT_TRUE(tlx::sync_json_parse(t, &v)) << t;
        // insert() reports false for a number already in the set, which is how a repeated object
        // is noticed.
        EXPECT_TRUE(out.insert(v["seq"].asInt()).second) << "sent twice: " << t;
    }
    return out;
}

// Acknowledged objects wait in sync.db for their grouped delete while the
// passes go on, are never sent again meanwhile (the later fetches pass over
// them), and a stop deletes exactly the acknowledged ones. The master
// refuses from seq 30 on, so the client is sending refused objects again
// when it stops.
TEST_F(SyncClient, GroupedDeleteSkipsTheAcknowledgedAndRunsAtStop) {
    fill_sync_db(60);
    tlx::SyncTimings t = fast();
    t.batch = 7;
    // Neither the group of 1000000 nor the 600000 ms can be reached in this test, so only the stop
    // can delete. Batches of 7 make the 60 objects take many fetches.
    t.ack_group = 1000000;
    t.ack_flush_ms = 600000;
    tlx::set_sync_timings(t);
    FakeMaster m;
    m.set_object_filter([](const Json::Value& o) { return o["seq"].asInt() < 30; });
    tlx::set_sync_store(tlx::SyncStoreOps());
    ASSERT_EQ(tlx::StartSyncObj(conf_for(m.port())), 0);
    // Objects go oldest first, so seq 0 to 29 and the first refusal make 31 receptions. More than
    // that means the client went on after being refused.
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.received().size() > 31; }, 10000));
    // All 60 rows are still in the file, though 30 are acknowledged; the backlog counts just the
    // other 30.
    EXPECT_EQ(rows_in_sync_db(), 60);
    EXPECT_EQ(tlx::sync_store_backlog(), 30);
    EXPECT_EQ(tlx::StopSyncObj(), 0);
    std::set<int> acked = seqs_once(m.acknowledged());
    ASSERT_EQ(acked.size(), 30u);
    std::vector<std::string> sent = m.received();
    for (int seq : acked) {
        // The closing brace makes the match exact: seq 3 gives "seq":3}, which does not match the
        // end of a record with seq 30. Comparing only the end ignores the members before it.
        std::string text = "\"seq\":" + std::to_string(seq) + "}";
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                                [&](const std::string& s) {
                                    // The length is checked first, because the unsigned
                                    // subtraction would wrap for a shorter text.
                                    return s.size() >= text.size() &&
                                           s.compare(s.size() - text.size(), text.size(), text) ==
                                               0;
                                }),
                  1)
            << seq;
    }
    ASSERT_EQ(tlx::InitSyncObjDB(tlx::path_join(tlx_test::app_dir(), "sync.db")), tlx::SYNC_OK);
    std::vector<tlx::SyncObjEntry> left;
    // The limit of 1000 is above the 60 objects written, so this returns all that is left: seq 30
    // to 59.
    ASSERT_EQ(tlx::GetSyncObj(1000, left), tlx::SYNC_OK);
    ASSERT_EQ(left.size(), 30u);
    EXPECT_EQ(left[0].content, "{\"obj_type\":10,\"seq\":30}");
    tlx::CloseSyncObjDB();
}

// A grouped delete that fails (an I/O error under sync.db) is tried again
// and never taken for done: the acknowledged objects stay in the store and
// are not sent again, no more than ack_hold of them are held, and they go
// once the disk recovers; every object reaches the master once.
TEST_F(SyncClient, FailedGroupedDeleteIsRetriedAndLosesNothing) {
    // SQLite chooses the VFS when it opens a file, so the fault layer goes in before sync.db is
    // opened. The store is filled before the fault is armed, as those writes have to succeed.
    tlx_test::install_fault_vfs();
    fill_sync_db(50);
    tlx::SyncTimings t = fast();
    t.batch = 10;
    t.ack_group = 10;
    t.ack_flush_ms = 50;
    // With deletes failing, the client may hold 30 acknowledged objects, three batches of 10, and
    // then has to stop sending.
    t.ack_hold = 30;
    tlx::set_sync_timings(t);
    FakeMaster m;
    tlx_test::LogCapture logs;
    tlx_test::FaultPlan plan;
    plan.op = tlx_test::FaultOp::kWrite;
    plan.code = SQLITE_IOERR_WRITE;
    tlx_test::arm_fault(plan);
    tlx::set_sync_store(tlx::SyncStoreOps());
    ASSERT_EQ(tlx::StartSyncObj(conf_for(m.port())), 0);
    ASSERT_TRUE(tlx_test::wait_until([&] { return m.acknowledged_count() >= 30; }, 10000));
    // Six flush intervals of 50 ms: time for failed deletes to be tried again, and for a 31st
    // object to show up if the limit did not hold.
    tlx::sleep_ms(300);
    EXPECT_EQ(m.received().size(), 30u);
    EXPECT_EQ(rows_in_sync_db(), 50);
    // 50 rows less the 30 acknowledged ones leave 20 still to send.
    EXPECT_EQ(tlx::sync_store_backlog(), 20);
    // More than one failed write shows that the delete was tried again.
    EXPECT_GT(tlx_test::faults_injected(), 1);
    EXPECT_TRUE(
        logs.contains("FlushSyncAcks: 10 acknowledged objects not deleted, kept to be "
                      "deleted again"));
    tlx_test::clear_fault();
    // With the fault gone, the held deletes go through, which frees the client to send the last 20
    // objects.
    ASSERT_TRUE(tlx_test::wait_until([] { return rows_in_sync_db() == 0; }, 10000));
    EXPECT_EQ(seqs_once(m.received()).size(), 50u);
    // All 30 held objects go in one delete, although a group is normally 10.
    EXPECT_TRUE(logs.contains_prefix("FlushSyncAcks: 30 acknowledged objects deleted after "));
    EXPECT_EQ(tlx::sync_store_backlog(), 0);
}

}  // namespace
