// The sync object store: provisioning from the template, the replacement of
// unusable files (once), duplicates, fetch order, pruning and a reopen after
// the process was killed.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "support/fault_vfs.h"
#include "support/support.h"
#include "sync/sync.h"

using tlx_test::LogCapture;
using tlx_test::path;
using tlx_test::query_one;

namespace {

// Tests run against one process-wide sync store, reached through free functions such as
// InitSyncObjDB and InsertSyncObj, with a small fixture around it. A test opens the store on a
// file, drives it through the API, then checks the result through the API, the captured log or a
// direct SQL query on the same file. Because the open store, the template provider and the clock
// are shared state, TearDown closes the store and clears both overrides, so nothing set in one
// test leaks into the next. The fixture does not open the store, since several tests first need it
// closed or need to prepare the file.
class SyncStoreTest : public ::testing::Test {
  protected:
    void SetUp() override { db_ = path("sync.db"); }
    void TearDown() override {
        // Closing a store that is already closed returns 0, so this also suits tests that closed
        // it themselves or failed to open it.
        tlx::CloseSyncObjDB();
        tlx::set_sync_template_provider(nullptr);
        tlx::set_sync_store_clock(nullptr);
    }
    // The limit of 100000 is far above the row counts met here, so the result is the whole table
    // in fetch order. EXPECT is used because gtest's ASSERT macros cannot return from a non-void
    // function.
    std::vector<tlx::SyncObjEntry> all() {
        std::vector<tlx::SyncObjEntry> out;
        EXPECT_EQ(tlx::GetSyncObj(100000, out), tlx::SYNC_OK);
        return out;
    }
    std::string db_;
};

// The hash identifies an object in fetches, deletes and the duplicate check, so a changed
// algorithm or seed would no longer match the hashes already stored in a file. The cast lets the
// signed result be compared with unsigned constants.
TEST(SyncHash, IsMurmurHash3X86With51502468) {
    EXPECT_EQ(static_cast<uint32_t>(tlx::sync_obj_hash("")), 0x0dc1dd1eu);
    EXPECT_EQ(static_cast<uint32_t>(tlx::sync_obj_hash("hello")), 0x33b4a677u);
}

TEST(SyncTemplate, IsAWalDatabaseWithTheTableAndItsIndexes) {
    std::string bytes = tlx::LoadFileInResource(113, "BIN");
    ASSERT_GE(bytes.size(), 1024u);
    // The explicit length 16 keeps the NUL that ends the SQLite magic string.
    EXPECT_EQ(bytes.substr(0, 16), std::string("SQLite format 3\0", 16));
    auto byte = [&](size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // The page size is a big-endian 16-bit number at offset 16 of the SQLite header: 4 * 256 + 0 =
    // 1024.
    EXPECT_EQ(byte(16) * 256 + byte(17), 1024);
    // A write version of 2 at offset 18 marks a database in WAL mode; 1 would be the rollback
    // journal.
    EXPECT_EQ(byte(18), 2);
    EXPECT_EQ(bytes.size() % 1024, 0u);
    std::string file = path("tpl/sync.db");
    // restoreSyncDB is called directly here, so the folder is created first.
    tlx::make_folders(tlx::dir_part(file));
    tlx::restoreSyncDB(file);
    // The bytes are compared before query_one opens the file through SQLite.
    EXPECT_EQ(tlx::read_whole_file(file), bytes);
    EXPECT_EQ(query_one(file,
                        "select group_concat(name) from (select name from sqlite_master where "
                        "tbl_name = 'SYNC_OBJ' and name like 'IDX%' order by name)"),
              "IDX1_SYNC_OBJ,IDX2_SYNC_OBJ");
    // UNIQUE on hash_int is what makes the database refuse a repeated object. The LIKE yields 1
    // when the pattern matches, read back as text.
    EXPECT_EQ(query_one(file,
                        "select sql like '%hash_int%INTEGER NOT NULL UNIQUE%' from "
                        "sqlite_master where name = 'SYNC_OBJ'"),
              "1");
}

TEST_F(SyncStoreTest, MissingFileIsProvidedFromTheTemplate) {
    LogCapture log;
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    EXPECT_TRUE(log.contains("restoreSyncDB: start restoreSyncDB"));
    EXPECT_TRUE(log.contains("InitSyncObjDB: open sync db(" + db_ + ") success"));
    // A second open while the store is open succeeds and just logs the fact, so callers need not
    // track the state.
    EXPECT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    EXPECT_TRUE(log.contains("InitSyncObjDB: sync db already opened"));
    EXPECT_EQ(query_one(db_, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(tlx::CloseSyncObjDB(), 0);
    EXPECT_EQ(tlx::CloseSyncObjDB(), 0);
    EXPECT_TRUE(log.contains("CloseSyncObjDB: sync db already closed"));
    EXPECT_EQ(tlx::InitSyncObjDB(""), tlx::SYNC_ERR_INVALID);
}

// A file that is not a database (with a stray log beside it), or a database
// without the table, is replaced by the template; the stray log must not be
// played into the new file.
TEST_F(SyncStoreTest, UnusableFilesAreReplacedByTheTemplate) {
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"not a database", std::string(4096, 'x')},
        {"no SYNC_OBJ table", tlx::LoadFileInResource(112, "BIN")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tlx::write_whole_file(db_, c.bytes);
        tlx::write_whole_file(db_ + "-wal", std::string(8192, '\x37'));
        // A new capture for each case keeps the restore count at 1 instead of adding up over the
        // loop.
        LogCapture log;
        ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
        EXPECT_EQ(log.count("restoreSyncDB: start restoreSyncDB"), 1u);
        int32_t hash = 0;
        // Opening is not proof enough: a successful insert followed by exactly one row shows that
        // the new file is writable and started empty.
        EXPECT_EQ(tlx::InsertSyncObj(10, "{\"a\":1}", &hash), tlx::SYNC_OK);
        EXPECT_EQ(all().size(), 1u);
        tlx::CloseSyncObjDB();
        tlx::delete_file(db_);
    }
}

// A template that does not give a usable store is restored once more and then
// reported, not rebuilt for ever.
TEST_F(SyncStoreTest, AFileStillUnusableAfterTheRestoreIsReportedNotRebuiltAgain) {
    // The provider returns bytes, so the restore itself can write a file, but 2048 times 'y' is
    // not a database and the open still fails.
    tlx::set_sync_template_provider([] { return std::string(2048, 'y'); });
    LogCapture log;
    EXPECT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_ERR_OPEN);
    EXPECT_EQ(log.count("restoreSyncDB: start restoreSyncDB"), 2u);
    EXPECT_TRUE(log.contains("InitSyncObjDB: sync db(" + db_ + ") unusable after restore"));

    // An empty template is the other failure: the restore has nothing to write, so the error is a
    // missing file and not an unusable one.
    tlx::set_sync_template_provider([] { return std::string(); });
    log.clear();
    EXPECT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_ERR_OPEN);
    EXPECT_TRUE(log.contains("restoreSyncDB: Restore database fail"));
    EXPECT_TRUE(log.contains("InitSyncObjDB: sync db path(" + db_ + ") not exist after restore"));
    int32_t hash = 0;
    EXPECT_EQ(tlx::InsertSyncObj(1, "x", &hash), tlx::SYNC_ERR_NOT_OPEN);
    // The hash is filled in even though the insert fails, so a caller can still name the object it
    // lost.
    EXPECT_EQ(hash, tlx::sync_obj_hash("x"));
}

// Two heat maps whose texts share their 32-bit hash (found by search).
const char* const kCollidingA =
    "{\"cam_idx\":0,\"device_id\":\"slave-e2e-1\",\"localtime\":\"2024-05-17 "
    "08:29:10\",\"obj_type\":10,\"region_idx\":1,\"stay_sec\":84,\"stops\":12}";
const char* const kCollidingB =
    "{\"cam_idx\":0,\"device_id\":\"slave-e2e-1\",\"localtime\":\"2024-05-17 "
    "08:36:58\",\"obj_type\":10,\"region_idx\":5,\"stay_sec\":70,\"stops\":10}";

// Equal records are two objects, and so are two texts sharing a hash: each
// is stored under a value of its own and deleted alone. Only an equal
// announcement is absorbed by the one waiting.
TEST_F(SyncStoreTest, EqualRecordsAndSharedHashesAreEachStoredOnlyEqualAnnouncementsAreOne) {
    ASSERT_EQ(tlx::sync_obj_hash(kCollidingA), tlx::sync_obj_hash(kCollidingB));
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    int32_t h = tlx::sync_obj_hash(kCollidingA);
    int32_t first = 0, second = 0, third = 0;
    EXPECT_EQ(tlx::InsertSyncObj(10, kCollidingA, &first), tlx::SYNC_OK);
    EXPECT_EQ(tlx::InsertSyncObj(10, kCollidingB, &second), tlx::SYNC_OK);
    EXPECT_EQ(tlx::InsertSyncObj(10, kCollidingA, &third), tlx::SYNC_OK);
    EXPECT_EQ(first, h);
    EXPECT_EQ(second, static_cast<int32_t>(static_cast<uint32_t>(h) + 1));
    EXPECT_EQ(third, static_cast<int32_t>(static_cast<uint32_t>(h) + 2));
    std::vector<tlx::SyncObjEntry> rows = all();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].content, kCollidingB);
    EXPECT_EQ(rows[1].hash, second);
    EXPECT_LT(rows[0].idx, rows[2].idx);
    EXPECT_EQ(tlx::DelSyncObj(first), tlx::SYNC_OK);
    rows = all();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].content, kCollidingB);
    EXPECT_EQ(rows[1].content, kCollidingA);

    // An announcement equal to a waiting one is refused and named by it,
    // also when that one sits past a taken value.
    tlx::CloseSyncObjDB();
    tlx::delete_database_files(db_);
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    const std::string dev = "{\"device_id\":\"d\",\"obj_type\":3}";
    int32_t d = tlx::sync_obj_hash(dev);
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        std::string sql =
            "insert into SYNC_OBJ(obj_type, obj_content, timestamp, localtime, "
            "hash_int) values(10, 'other', 1, '', " +
            std::to_string(d) + ")";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    EXPECT_EQ(tlx::InsertSyncObj(3, dev, &first), tlx::SYNC_OK);
    EXPECT_EQ(first, static_cast<int32_t>(static_cast<uint32_t>(d) + 1));
    LogCapture log;
    EXPECT_EQ(tlx::InsertSyncObj(3, dev, &second), tlx::SYNC_ERR_DB);
    EXPECT_EQ(second, first);
    EXPECT_TRUE(log.contains_prefix("InsertSyncObj: an equal object("));
    EXPECT_EQ(all().size(), 2u);
    // Within one batch likewise: the repeated record is stored, the
    // repeated announcement is not.
    EXPECT_EQ(tlx::QueueSyncObjBatch({{8, "{\"q\":1}"}, {8, "{\"q\":1}"}, {3, dev}, {10, "h"}}),
              tlx::SYNC_OK);
    EXPECT_EQ(query_one(db_, "select group_concat(obj_type) from SYNC_OBJ"), "10,3,8,8,10");
}

// A write that fails (a full disk) loses nothing: the objects are kept and
// written, in order and ahead of newer ones, once the disk has room; only
// what passes the retry bounds is given up, and that is counted.
TEST_F(SyncStoreTest, ObjectsOfAFailedWriteAreWrittenLaterOnlyAGiveUpLosesThem) {
    tlx_test::install_fault_vfs();
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    tlx::SyncStoreRetryBounds bounds;
    bounds.interval_ms = 0;
    bounds.max_objects = 4;
    tlx::set_sync_store_retry_bounds(bounds);
    tlx::SyncStoreCounters before = tlx::sync_store_counters();
    tlx_test::FaultPlan full;
    full.op = tlx_test::FaultOp::kWrite;
    full.code = SQLITE_FULL;
    tlx_test::arm_fault(full);
    EXPECT_EQ(tlx::QueueSyncObjBatch({{8, "a"}, {8, "b"}}), tlx::SYNC_ERR_DB);
    EXPECT_EQ(tlx::QueueSyncObjBatch({{8, "c"}}), tlx::SYNC_ERR_DB);
    EXPECT_EQ(tlx::sync_store_retry(), tlx::SYNC_ERR_DB);
    EXPECT_GT(tlx_test::faults_injected(), 0);
    tlx::SyncStoreCounters during = tlx::sync_store_counters();
    EXPECT_EQ(during.kept, 3);
    EXPECT_EQ(during.write_retries - before.write_retries, 2);
    EXPECT_EQ(during.lost, before.lost);
    tlx_test::clear_fault();
    EXPECT_EQ(tlx::QueueSyncObjBatch({{8, "d"}}), tlx::SYNC_OK);
    EXPECT_EQ(query_one(db_, "select group_concat(obj_content, '') from SYNC_OBJ"), "abcd");
    EXPECT_EQ(tlx::sync_store_counters().kept, 0);

    // Past the bound of kept objects the oldest are given up, counted and
    // logged; the rest are written later.
    tlx_test::arm_fault(full);
    LogCapture log;
    EXPECT_EQ(tlx::QueueSyncObjBatch({{8, "e"}, {8, "f"}, {8, "g"}}), tlx::SYNC_ERR_DB);
    EXPECT_EQ(tlx::QueueSyncObjBatch({{8, "h"}, {8, "i"}}), tlx::SYNC_ERR_DB);
    EXPECT_EQ(tlx::sync_store_counters().lost - before.lost, 1);
    EXPECT_TRUE(log.contains_prefix("QueueSyncObjBatch: gave up on 1 objects after 2 failed"));
    tlx_test::clear_fault();
    EXPECT_EQ(tlx::sync_store_retry(), tlx::SYNC_OK);
    EXPECT_EQ(tlx::sync_store_retry(), tlx::SYNC_OK);
    EXPECT_EQ(query_one(db_, "select group_concat(obj_content, '') from SYNC_OBJ"), "abcdfghi");
    tlx::set_sync_store_retry_bounds(tlx::SyncStoreRetryBounds());
}

TEST_F(SyncStoreTest, FetchDeleteAndTheirArguments) {
    // Three blank entries are put in beforehand, so the later check for an empty list needs a
    // fetch to have cleared it.
    std::vector<tlx::SyncObjEntry> list(3);
    // Closed: every operation says so; the queue still reports the hash.
    EXPECT_EQ(tlx::GetSyncObj(5, list), tlx::SYNC_ERR_NOT_OPEN);
    EXPECT_EQ(tlx::DelSyncObj(1), tlx::SYNC_ERR_NOT_OPEN);
    EXPECT_EQ(tlx::RecycleSyncObj(0), tlx::SYNC_ERR_NOT_OPEN);
    EXPECT_EQ(tlx::QueueSyncObjBatch({{1, "a"}}), tlx::SYNC_ERR_NOT_OPEN);
    // The event is shared by the process and may still be set from earlier queueing, so it is
    // reset before checking that queueing signals it even with the store closed.
    tlx::sync_new_object_event().reset();
    EXPECT_EQ(tlx::QueueSyncObj(1, "lost"), tlx::sync_obj_hash("lost"));
    EXPECT_TRUE(tlx::sync_new_object_event().is_set());

    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    // With a fixed clock the five objects share one timestamp, so the order obj0 to obj4 checked
    // below cannot come from the time alone.
    tlx::set_sync_store_clock([] { return static_cast<time_t>(1700000000); });
    for (int i = 0; i < 5; ++i) tlx::QueueSyncObj(10, "obj" + std::to_string(i));
    EXPECT_EQ(tlx::GetSyncObj(0, list), tlx::SYNC_OK);
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(tlx::GetSyncObj(-1, list), tlx::SYNC_ERR_INVALID);
    ASSERT_EQ(tlx::GetSyncObj(3, list), tlx::SYNC_OK);
    ASSERT_EQ(list.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].content, "obj" + std::to_string(i));
        EXPECT_EQ(list[i].hash, tlx::sync_obj_hash(list[i].content));
    }
    EXPECT_EQ(tlx::DelSyncObj(list[1].hash), tlx::SYNC_OK);
    // Deleting a hash that is not stored counts as success; the 4 rows found next are 5 less the
    // one real delete.
    EXPECT_EQ(tlx::DelSyncObj(12345), tlx::SYNC_OK);
    ASSERT_EQ(tlx::GetSyncObj(10, list), tlx::SYNC_OK);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(list[1].content, "obj2");
    // Insert time in UTC seconds and as local text (TZ is Europe/Berlin).
    EXPECT_EQ(query_one(db_, "select timestamp || ' ' || localtime from SYNC_OBJ limit 1"),
              "1700000000 2023-11-14 23:13:20");
}

// The size bound keeps every object from the 10001st newest second on, so
// 10005 objects one second apart leave 10001; the age bound removes old
// objects however few there are.
TEST_F(SyncStoreTest, PruningBySizeAndByAge) {
    // Opening and closing once creates the file with its table, so the rows can then be written
    // through a separate connection while the store is closed.
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    tlx::CloseSyncObjDB();
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(db_.c_str(), &db), SQLITE_OK);
        // Rows i = 1 to 10005 get timestamps 1600000001 to 1600010005. Using i as hash_int
        // satisfies the UNIQUE constraint without hashing, and one statement is much quicker than
        // 10005 inserts through the store.
        ASSERT_EQ(sqlite3_exec(db,
                               "with recursive n(i) as (select 1 union all select i + 1 from n "
                               "where i < 10005) insert into SYNC_OBJ(obj_type, obj_content, "
                               "timestamp, localtime, hash_int) select 10, 'o' || i, "
                               "1600000000 + i, '', i from n",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    LogCapture log;
    // The age limit 1000 lies before every timestamp, which leaves the size bound alone to act.
    // The 10001st newest row has 1600010005 - 10000 = 1600000005, so the 4 rows before it go.
    EXPECT_EQ(tlx::RecycleSyncObj(1000), tlx::SYNC_OK);
    EXPECT_TRUE(log.contains("RecycleSyncObj: recycle 4 items"));
    EXPECT_EQ(query_one(db_, "select count(*) || ' ' || min(timestamp) from SYNC_OBJ"),
              "10001 1600000005");

    // Age: eight and six days old objects, far fewer than the size bound.
    EXPECT_EQ(tlx::RecycleSyncObj(2000000000), tlx::SYNC_OK);
    EXPECT_EQ(query_one(db_, "select count(*) from SYNC_OBJ"), "0");
    time_t now = time(nullptr);
    tlx::set_sync_store_clock([now] { return now - 8 * 86400; });
    tlx::QueueSyncObj(10, "old");
    tlx::set_sync_store_clock([now] { return now - 6 * 86400; });
    tlx::QueueSyncObj(10, "recent");
    // The cutoff has to fall between the two insert times, so kSyncMaxAgeSec must lie between 6
    // and 8 days for this test to hold.
    EXPECT_EQ(tlx::RecycleSyncObj(now - tlx::kSyncMaxAgeSec), tlx::SYNC_OK);
    std::vector<tlx::SyncObjEntry> rows = all();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].content, "recent");
}

// A process killed with the store open leaves its committed objects in the
// file and its log; the next open finds them all, in order.
TEST_F(SyncStoreTest, ReopensAfterACrashWithItsObjectsIntact) {
    // The store is opened in the child, after the fork, because an SQLite connection must not be
    // carried across a fork.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The child leaves through _exit so that it does not return into gtest and run the rest of
        // the suite a second time.
        if (tlx::InitSyncObjDB(db_) != 0) _exit(3);
        for (int i = 0; i < 20; ++i) tlx::QueueSyncObj(1, "face" + std::to_string(i));
        // SIGKILL cannot be caught, so no close and no checkpoint on close take place. Reaching an
        // _exit instead would make the WIFSIGNALED check fail in the parent.
        kill(getpid(), SIGKILL);
        _exit(4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_TRUE(tlx::file_exists(db_ + "-wal"));
    LogCapture log;
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    // A log beside a valid database holds committed rows and must be played back. A restore here
    // would replace the file and lose the 20 objects.
    EXPECT_FALSE(log.contains("restoreSyncDB: start restoreSyncDB"));
    std::vector<tlx::SyncObjEntry> rows = all();
    ASSERT_EQ(rows.size(), 20u);
    for (int i = 0; i < 20; ++i) EXPECT_EQ(rows[i].content, "face" + std::to_string(i));
}

}  // namespace

namespace {

int64_t stored_objects(const std::string& db) {
    return std::stoll(query_one(db, "select count(*) from SYNC_OBJ"));
}

// The backlog kept in memory follows every way objects enter and leave the
// store: counted at open, single and batch inserts (a refused duplicate
// adds nothing), deletes (also of unknown hashes) and pruning.
TEST_F(SyncStoreTest, TheBacklogInMemoryMatchesTheTable) {
    EXPECT_EQ(tlx::sync_store_backlog(), -1);
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    EXPECT_EQ(tlx::sync_store_backlog(), 0);
    time_t now = time(nullptr);
    tlx::set_sync_store_clock([now] { return now - 8 * 86400; });
    tlx::QueueSyncObj(10, "old");
    tlx::set_sync_store_clock(nullptr);
    std::vector<std::function<void()>> steps = {
        [] { tlx::QueueSyncObj(10, "a"); },
        [] { tlx::QueueSyncObj(10, "a"); },  // an equal record, stored too
        [] { tlx::QueueSyncObj(3, "dev"); },
        [] { tlx::QueueSyncObj(3, "dev"); },  // an equal announcement, refused
        [] {
            tlx::QueueSyncObjBatch({{10, "b"}, {10, "c"}, {10, "b"}});
        },
        [] { tlx::DelSyncObj(tlx::sync_obj_hash("c")); },
        [] { tlx::DelSyncObj(12345); },
        [now] { tlx::RecycleSyncObj(now - tlx::kSyncMaxAgeSec); },
    };
    for (size_t i = 0; i < steps.size(); ++i) {
        steps[i]();
        EXPECT_EQ(tlx::sync_store_backlog(), stored_objects(db_)) << "step " << i;
    }
    EXPECT_EQ(tlx::sync_store_backlog(), 5);
    // A reopen counts what the file holds.
    tlx::CloseSyncObjDB();
    EXPECT_EQ(tlx::sync_store_backlog(), -1);
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    EXPECT_EQ(tlx::sync_store_backlog(), 5);
}

}  // namespace

namespace {

std::string contents(const std::vector<tlx::SyncObjEntry>& rows) {
    std::string out;
    for (const tlx::SyncObjEntry& e : rows) out += (out.empty() ? "" : ",") + e.content;
    return out;
}

// Acknowledged objects wait for one grouped delete: a fetch passes over
// them, also behind one not acknowledged; they no longer count as waiting;
// an announcement equal to one of them is stored again; a delete by hash
// or a prune reaching them counts none twice or as pruned; a close deletes
// them.
TEST_F(SyncStoreTest, AcknowledgedObjectsAreSkippedCountedOnceAndDeletedTogether) {
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    for (const char* c : {"r0", "r1", "r2", "r3", "r4", "r5"}) tlx::QueueSyncObj(10, c);
    tlx::QueueSyncObj(3, "dev");
    std::vector<tlx::SyncObjEntry> rows = all();
    ASSERT_EQ(rows.size(), 7u);
    for (int i : {0, 1, 3, 6}) EXPECT_GT(tlx::AckSyncObj(rows[i].idx), 0);
    EXPECT_EQ(tlx::AckSyncObj(rows[0].idx), 4);  // once only
    EXPECT_EQ(tlx::AckSyncObj(0), tlx::SYNC_ERR_INVALID);
    EXPECT_EQ(tlx::sync_store_backlog(), 3);
    std::vector<tlx::SyncObjEntry> got;
    ASSERT_EQ(tlx::GetSyncObj(2, got), tlx::SYNC_OK);
    EXPECT_EQ(contents(got), "r2,r4");
    EXPECT_EQ(contents(all()), "r2,r4,r5");
    EXPECT_EQ(stored_objects(db_), 7);

    // The acknowledged announcement is delivered, not waiting: an equal one
    // is stored; deleting the old one by its hash counts nothing again.
    int32_t hash = 0;
    EXPECT_EQ(tlx::InsertSyncObj(3, "dev", &hash), tlx::SYNC_OK);
    EXPECT_NE(hash, rows[6].hash);
    EXPECT_EQ(tlx::DelSyncObj(rows[6].hash), tlx::SYNC_OK);
    EXPECT_EQ(tlx::sync_store_backlog(), 4);
    EXPECT_EQ(tlx::sync_store_acked(), 3);

    EXPECT_EQ(tlx::FlushSyncAcks(), tlx::SYNC_OK);
    EXPECT_EQ(tlx::sync_store_acked(), 0);
    EXPECT_EQ(query_one(db_, "select group_concat(obj_content) from SYNC_OBJ"), "r2,r4,r5,dev");
    EXPECT_EQ(tlx::sync_store_backlog(), 4);

    // A prune deletes the acknowledged first and counts only the others.
    EXPECT_GT(tlx::AckSyncObj(all()[0].idx), 0);
    int64_t pruned = tlx::sync_store_counters().pruned;
    EXPECT_EQ(tlx::RecycleSyncObj(4000000000), tlx::SYNC_OK);
    EXPECT_EQ(tlx::sync_store_counters().pruned - pruned, 3);
    EXPECT_EQ(tlx::sync_store_backlog(), 0);
    EXPECT_EQ(stored_objects(db_), 0);

    // An object moved from the outbox under a number taken before the
    // marked objects' numbers is still fetched.
    int64_t early = tlx::sync_store_reserve(1);
    tlx::QueueSyncObj(10, "p");
    EXPECT_GT(tlx::AckSyncObj(all()[0].idx), 0);
    EXPECT_EQ(contents(all()), "");
    ASSERT_EQ(
        tlx::sync_store_put_moved({{early, 10, "moved", static_cast<int64_t>(time(nullptr))}}),
        tlx::SYNC_OK);
    EXPECT_EQ(contents(all()), "moved");
    EXPECT_EQ(tlx::FlushSyncAcks(), tlx::SYNC_OK);
    EXPECT_EQ(tlx::RecycleSyncObj(4000000000), tlx::SYNC_OK);

    // A close deletes what is marked; the rest is there after the reopen.
    tlx::QueueSyncObj(10, "x");
    tlx::QueueSyncObj(10, "y");
    EXPECT_GT(tlx::AckSyncObj(all()[0].idx), 0);
    tlx::CloseSyncObjDB();
    ASSERT_EQ(tlx::InitSyncObjDB(db_), tlx::SYNC_OK);
    EXPECT_EQ(contents(all()), "y");
    EXPECT_EQ(tlx::sync_store_backlog(), 1);
}

}  // namespace
