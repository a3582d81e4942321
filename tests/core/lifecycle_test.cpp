// Engine lifecycle through the exported functions: status codes and their
// log lines, repeated and conflicting opens, close, the separate connection
// pair, the pause flag and the retention days.
#include <dirent.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/provisioning/provisioning.h"
#include "core/util/util.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::LogCapture;
using tlx_test::path;

namespace {

// Counts the threads of this process from /proc/self/task, where Linux keeps one entry per thread.
// Returns -1 when that folder cannot be opened.
int thread_count() {
    int n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return -1;
    while (dirent* e = readdir(d)) {
        // Skips "." and "..", which would otherwise add 2 to the result.
        if (e->d_name[0] != '.') ++n;
    }
    closedir(d);
    return n;
}

std::u16string u16(const std::string& utf8) {
    return tlx::utf8_to_utf16(utf8);
}

// Views the string's own buffer without copying it, so the pointer holds only while s lives
// unchanged. Callers pass a named string, not a temporary.
const tlx_wchar* wide(const std::u16string& s) {
    return reinterpret_cast<const tlx_wchar*>(s.c_str());
}

// A command payload that records what happened to it.
struct Probe : tlx::CommandObject {
    // Both counters belong to the test and must outlive the probe: the destructor writes through
    // released, an execute hook through executed.
    std::atomic<int>* executed;
    std::atomic<int>* released;
    Probe(std::atomic<int>* e, std::atomic<int>* r) : executed(e), released(r) {}
    // Counts the deletion whether or not the command ran, so released minus executed is the number
    // of commands dropped unexecuted.
    ~Probe() override { ++*released; }
};

}  // namespace

// Every failing open: its status, its log lines, and an engine left closed.
TEST(Lifecycle, FailedOpensReturnTheirStatusAndLogLine) {
    std::string folder = path("a_folder");
    ASSERT_EQ(tlx::make_folders(folder), 0);
    tlx_test::write_file("plain_file", "x");
    std::string under_file = path("plain_file/x/retail.db");
    // The file exists but its 4096 bytes carry no SQLite header, so SQLite answers 26
    // (SQLITE_NOTADB) and the open returns 6 rather than 5.
    tlx_test::write_file("not_a_db/retail.db", std::string(4096, 'z'));
    std::string not_db = path("not_a_db/retail.db");
    std::u16string empty16;

    // lines holds messages that must appear somewhere in the log; further messages and their order
    // are not checked.
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t status;
        std::vector<std::string> lines;
    };
    // The status tells how far the open got: 2 for a null pointer, 3 for a failed path conversion,
    // 5 when no database file is at the path after provisioning, 6 when SQLite rejects the file.
    // An empty string gives 3 through A and W but 5 through U8, whose log shows it reaching
    // provisioning. The lambdas capture the paths by reference, so those locals must outlive the
    // table.
    const std::vector<Case> cases = {
        {"A null", [] { return tlx_open_dbA(nullptr); }, 2, {"tlx_open_dbA: path is null"}},
        {"W null", [] { return tlx_open_dbW(nullptr); }, 2, {"tlx_open_dbW: path is null"}},
        {"U8 null", [] { return tlx_open_dbU8(nullptr); }, 2, {"tlx_open_dbU8: path is null"}},
        {"W empty",
         [&] { return tlx_open_dbW(wide(empty16)); },
         3,
         {"tlx_open_dbW: convert path from utf16 to utf8 fail"}},
        {"A empty",
         [] { return tlx_open_dbA(""); },
         3,
         {"tlx_open_dbA: convert path from utf16 to utf8 fail"}},
        {"U8 empty",
         [] { return tlx_open_dbU8(""); },
         5,
         {"tlx_restore_org_db: start tlx_restore_org_db", "tlx_open_db8: db path() not exist"}},
        {"folder",
         [&] { return tlx_open_dbU8(folder.c_str()); },
         5,
         {"tlx_restore_org_db: Can not create file(" + folder + ")",
          "tlx_open_db8: db path(" + folder + ") not exist"}},
        {"under a regular file",
         [&] { return tlx_open_dbU8(under_file.c_str()); },
         5,
         {"tlx_restore_org_db: Can not create file(" + under_file + ")",
          "tlx_open_db8: db path(" + under_file + ") not exist"}},
        {"not a database",
         [&] { return tlx_open_dbU8(not_db.c_str()); },
         6,
         {"db_open: open database error. id: 26, msg: UNKNOWN_ERROR[26]: file is not a database"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared inside the loop so that each case is judged on its own log lines.
        LogCapture log;
        EXPECT_EQ(c.call(), c.status);
        for (const std::string& line : c.lines) EXPECT_TRUE(log.contains(line)) << line;
        EXPECT_FALSE(tlx::engine_is_open());
        EXPECT_EQ(tlx::engine().connection.get(), nullptr);
        EXPECT_FALSE(log.contains_prefix("tlx_db_thread_proc: Start"));
    }
    // Nothing was created where the database could not be.
    EXPECT_FALSE(tlx::file_exists(under_file));
    // The folder and the 4096 bytes must survive as they were: a failed open does not replace what
    // it finds at the path.
    EXPECT_TRUE(tlx::folder_exists(folder));
    EXPECT_EQ(tlx::read_whole_file(not_db), std::string(4096, 'z'));
}

// SQLite would wait on a FIFO for good: both kinds of connection refuse one.
TEST(Lifecycle, AFifoInPlaceOfTheDatabaseIsRefusedWithoutBlocking) {
    tlx_test::make_fifo("fifo/retail.db");
    std::string fifo = path("fifo/retail.db");
    LogCapture log;
    int32_t rc = -1;
    void* second = &rc;
    ASSERT_TRUE(tlx_test::finishes_within(
        [&] {
            rc = tlx_open_dbU8(fifo.c_str());
            second = tlx2_open_db(fifo.c_str());
        },
        5000, {"fifo/retail.db"}));
    EXPECT_EQ(rc, 6);
    EXPECT_EQ(second, nullptr);
    EXPECT_FALSE(tlx::engine_is_open());
    EXPECT_EQ(log.count("db_open: " + fifo + " is not a regular file, unreadable"), 2u);
}

// The three variants reach the same database; a second open on the same path
// changes nothing, one on another path is refused and the first stays open.
TEST(Lifecycle, RepeatedAndConflictingOpens) {
    std::string db = path("DB/retail.db");
    std::string other = path("DB2/retail.db");
    // One cycle first, so helper threads of the runtime (a sanitizer's, say)
    // already exist when the baseline is taken.
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    tlx_close_db();
    int baseline = thread_count();
    LogCapture log;

    ASSERT_EQ(tlx_open_dbA(db.c_str()), 0);
    EXPECT_TRUE(log.contains("tlx_open_db8: try to open database(" + db + ")"));
    // Kept as an identity to compare with after the later opens. The engine owns the object, so
    // the pointer must not be followed once the engine has closed.
    tlx::CppSQLite3DB* first = tlx::engine().connection.get();
    ASSERT_NE(first, nullptr);
    int open_threads = thread_count();
    EXPECT_GT(open_threads, baseline);

    std::u16string db16 = u16(db);
    EXPECT_EQ(tlx_open_dbW(wide(db16)), 0);
    EXPECT_EQ(tlx_open_dbU8(db.c_str()), 0);
    // One line from the W call and one from the U8 call; the A call that really opened the
    // database logs none.
    EXPECT_EQ(log.count("tlx_open_db8: database already opened"), 2u);
    EXPECT_EQ(tlx::engine().connection.get(), first);
    EXPECT_EQ(thread_count(), open_threads);

    // A conflicting path gives 4, and the missing file afterwards shows that the paths are
    // compared before anything is provisioned.
    EXPECT_EQ(tlx_open_dbU8(other.c_str()), 4);
    EXPECT_TRUE(
        log.contains("tlx_open_db8: opened db(" + db + ") not same as path(" + other + ")"));
    EXPECT_FALSE(tlx::file_exists(other));
    EXPECT_TRUE(tlx::engine_is_open());
    EXPECT_EQ(tlx::engine().db_path, db);
    EXPECT_EQ(tlx::engine().connection.get(), first);

    EXPECT_EQ(tlx_close_db(), 0);
    // Four open calls were made since the capture began, yet only the first may have started a
    // writer.
    EXPECT_EQ(log.count("tlx_db_thread_proc: Start..."), 1u);  // the writer has been joined
    EXPECT_TRUE(log.contains("tlx_close_db: Wait db cmd thread exit..."));
    EXPECT_TRUE(log.contains("tlx_close_db: Wait db cmd thread exited"));
    EXPECT_FALSE(tlx::engine_is_open());
    EXPECT_EQ(tlx::engine().db_path, "");
    // Close joins every engine thread, so a quick reopen never runs two of each.
    EXPECT_EQ(thread_count(), baseline);

    // The path refused with 4 above is accepted now, because the close cleared db_path and left
    // nothing to conflict with.
    ASSERT_EQ(tlx_open_dbU8(other.c_str()), 0);
    EXPECT_EQ(tlx::engine().db_path, other);
    EXPECT_EQ(tlx_close_db(), 0);
}

// The flag follows the presence of a regular file named mas_host in the test folder; its content
// plays no part, as an empty file is enough.
TEST(Lifecycle, MasHostMarkerSetsCentralServerFlag) {
    std::string db = path("DB/retail.db");
    {
        LogCapture log;
        ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
        EXPECT_TRUE(log.contains("tlx_open_db8: mas_host(0)"));
        EXPECT_FALSE(tlx::engine().central_server);
    }
    tlx_test::write_file("mas_host", "");
    {
        // Tested on every open call, also one that finds the engine open.
        LogCapture log;
        ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
        EXPECT_TRUE(log.contains("tlx_open_db8: mas_host(1)"));
        EXPECT_TRUE(tlx::engine().central_server);
    }
    tlx_close_db();
    tlx::delete_file(path("mas_host"));
    ASSERT_EQ(tlx::make_folders(path("mas_host")), 0);  // a folder is not the marker
    // The flag was true in the previous cycle, so false here also shows that the value does not
    // stick across a close and reopen.
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    EXPECT_FALSE(tlx::engine().central_server);
    tlx_close_db();
}

// Close without open still releases whatever the queue holds.
TEST(Lifecycle, CloseWithoutOpenReturnsZeroAndDrainsQueue) {
    std::atomic<int> executed{0}, released{0};
    // The queue accepts commands while the engine is closed and takes ownership of them: the test
    // does not delete the probe, the close does.
    ASSERT_EQ(tlx::tlx_cmd_queue_insert({new Probe(&executed, &released), tlx::DB_CMD_SYS_LOG}), 0);
    LogCapture log;
    // The second close finds the queue already empty. It must still return 0 and must not release
    // the probe again, hence the single release below.
    EXPECT_EQ(tlx_close_db(), 0);
    EXPECT_EQ(tlx_close_db(), 0);
    EXPECT_EQ(log.count("tlx_close_db: Start..."), 2u);
    // No writer was started, so there is no thread to wait for.
    EXPECT_FALSE(log.contains("tlx_close_db: Wait db cmd thread exit..."));
    EXPECT_EQ(released.load(), 1);
    EXPECT_EQ(executed.load(), 0);
    EXPECT_TRUE(tlx::engine().queue.empty());
}

// A paused writer holds the batch it took; close lets it apply that batch
// and discards what is still queued.
TEST(Lifecycle, CloseAppliesTheTakenBatchAndDiscardsTheQueue) {
    std::atomic<int> executed{0}, released{0};
    // Installed before the open, so the handler is in place when the writer starts. The cast
    // relies on every command of this kind being a Probe.
    tlx::engine().kinds[tlx::DB_CMD_SYS_LOG].execute = [](tlx::CppSQLite3DB&,
                                                          tlx::CommandObject* cmd) {
        ++*static_cast<Probe*>(cmd)->executed;
        return 0;
    };
    ASSERT_EQ(tlx_open_dbU8(path("DB/retail.db").c_str()), 0);
    LogCapture log;
    // The argument 7 reads back as 1, and 0 further down as 0: the value is reduced to paused or
    // not paused.
    EXPECT_EQ(tlx_pause_resume_db_write(7), 0);
    EXPECT_EQ(tlx::engine().pause_flag.load(), 1);
    ASSERT_EQ(tlx::tlx_cmd_queue_insert({new Probe(&executed, &released), tlx::DB_CMD_SYS_LOG}), 0);
    // The writer logs this line while holding the first probe, so the second one is certain to
    // stay in the queue. Without the wait both could land in one batch and executed would end at 2
    // instead of 1.
    ASSERT_TRUE(tlx_test::wait_until(
        [&] { return log.contains("tlx_db_thread_proc: PAUSE Database Write"); }));
    ASSERT_EQ(tlx::tlx_cmd_queue_insert({new Probe(&executed, &released), tlx::DB_CMD_SYS_LOG}), 0);
    EXPECT_EQ(executed.load(), 0);

    EXPECT_EQ(tlx_close_db(), 0);
    // Two probes released and one executed leave exactly one that was discarded without running.
    EXPECT_EQ(executed.load(), 1);
    EXPECT_EQ(released.load(), 2);

    EXPECT_EQ(tlx_pause_resume_db_write(0), 0);
    EXPECT_EQ(tlx::engine().pause_flag.load(), 0);
}

TEST(Lifecycle, SeparateConnectionPair) {
    std::string db = path("DB/retail.db");
    // This cycle provisions the database and leaves the engine closed, so the separate handle
    // below is shown to work without it.
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    tlx_close_db();

    // This function has no status code: a null path and a file that is not a database both give a
    // null handle.
    EXPECT_EQ(tlx2_open_db(nullptr), nullptr);
    tlx_test::write_file("junk.db", std::string(2048, 'j'));
    EXPECT_EQ(tlx2_open_db(path("junk.db").c_str()), nullptr);

    void* handle = tlx2_open_db(db.c_str());
    ASSERT_NE(handle, nullptr);
    EXPECT_FALSE(tlx::engine_is_open());
    EXPECT_EQ(tlx::engine().connection.get(), nullptr);
    // The opaque handle points to a CppSQLite3DB, which is what makes this cast from void* valid.
    auto* conn = static_cast<tlx::CppSQLite3DB*>(handle);
    EXPECT_EQ(conn->execQuery("select VERSION from DB_VERSION").getIntField(0), 21120601);
    tlx2_close_db(handle);
    // A null handle is accepted, so a caller may pass on the result of a failed open.
    tlx2_close_db(nullptr);
}

// One engine per database: an open engine holds the lock beside its file,
// which another holder (another process, or here another descriptor) finds
// taken, with the engine's pid; an open that finds it taken returns 12.
// Separate connections and an engine opened for reading take no lock.
TEST(Lifecycle, EngineLockBesideTheDatabase) {
    std::string db = path("DB/retail.db");
    std::string lock = db + ".lock";
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    tlx::ExclusiveFileLock other;
    long holder = 0;
    EXPECT_EQ(other.take(lock, &holder), tlx::ExclusiveFileLock::kHeld);
    EXPECT_EQ(holder, static_cast<long>(getpid()));
    void* side = tlx2_open_db(db.c_str());
    EXPECT_NE(side, nullptr);
    tlx2_close_db(side);
    ASSERT_EQ(tlx_close_db(), 0);

    ASSERT_EQ(other.take(lock, &holder), tlx::ExclusiveFileLock::kTaken);
    LogCapture log;
    EXPECT_EQ(tlx_open_dbU8(db.c_str()), TLX_ERR_IN_USE);
    EXPECT_FALSE(tlx::engine_is_open());
    EXPECT_TRUE(log.contains("tlx_open_db8: database(" + db + ") is open in another engine, pid " +
                             std::to_string(getpid()) + " (lock " + lock + ")"));
    EXPECT_STREQ(tlx_status_text(TLX_ERR_IN_USE), "database open in another engine");

    // Reading goes on beside the other engine; records are refused.
    ASSERT_EQ(tlx_open_db_readU8(db.c_str()), 0);
    int32_t people = -1;
    EXPECT_EQ(tlx_get_stay_list(&people), 0);
    EXPECT_EQ(people, 0);
    std::atomic<int> executed{0}, released{0};
    auto* probe = new Probe(&executed, &released);
    EXPECT_EQ(tlx::tlx_cmd_queue_insert({probe, tlx::DB_CMD_SYS_LOG}), TLX_ERR_QUEUE_FULL);
    delete probe;  // a refused command stays with its producer
    TlxQueueCounters c{};
    ASSERT_EQ(tlx_queue_counters_sized(&c, sizeof c), 0);
    EXPECT_EQ(c.queued, 0);
    EXPECT_EQ(c.refused, 1);
    EXPECT_EQ(tlx_open_dbU8(db.c_str()), TLX_ERR_OTHER_PATH);
    EXPECT_EQ(tlx_open_db_readU8(db.c_str()), 0);
    ASSERT_EQ(tlx_close_db(), 0);
    EXPECT_EQ(tlx_open_db_readU8(path("DB/missing.db").c_str()), TLX_ERR_NO_DATABASE);
    EXPECT_FALSE(tlx::file_exists(path("DB/missing.db")));

    // A released lock (or a dead holder's) no longer blocks.
    other.release();
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    ASSERT_EQ(tlx_close_db(), 0);
}

// The engine connection's page cache comes from TLX_DB_CACHE_MIB; SQLite
// reports a bound in KiB as its negative.
TEST(Lifecycle, PageCacheSettingSizesTheEngineConnection) {
    struct Case {
        const char* value;  // nullptr: unset
        int cache_size;
        bool logged;
    } cases[] = {
        {nullptr, -16 * 1024, false}, {"", -16 * 1024, false},
        {"64", -64 * 1024, false},    {"4096", -4096 * 1024, false},
        {"0", -2000, false},          {"4097", -16 * 1024, true},
        {"-1", -16 * 1024, true},     {"12abc", -16 * 1024, true},
        {"lots", -16 * 1024, true},   {"99999999999999999999", -16 * 1024, true},
    };
    std::string db = path("DB/retail.db");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        tlx_test::set_env("TLX_DB_CACHE_MIB", c.value);
        LogCapture logs;
        ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
        {
            std::lock_guard<std::recursive_mutex> lock(tlx::engine().db_lock);
            EXPECT_EQ(tlx::engine().connection->execQuery("PRAGMA cache_size").getIntField(0),
                      c.cache_size);
        }
        tlx_close_db();
        EXPECT_EQ(logs.contains_prefix("engine_cache_kib: TLX_DB_CACHE_MIB("), c.logged);
    }
    tlx_test::set_env("TLX_DB_CACHE_MIB", nullptr);
}

// TLX_SQLITE_MEMSTATUS=off turns SQLite's memory statistics off when the
// engine's open comes first in the process; once off they stay off, and an
// unknown value changes nothing.
TEST(Lifecycle, MemoryStatisticsOffWhenTheEngineStartsSQLite) {
    // Succeeds (keeping SQLite's default) only while SQLite has not started.
    ASSERT_EQ(sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 1), SQLITE_OK);
    std::string db = path("DB/retail.db");
    struct Case {
        const char* value;
        bool logged;
    } cases[] = {{"off", false}, {nullptr, false}, {"on", false}, {"maybe", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        tlx_test::set_env("TLX_SQLITE_MEMSTATUS", c.value);
        LogCapture logs;
        ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
        EXPECT_TRUE(tlx::apply_sqlite_memstatus_setting());
        EXPECT_EQ(sqlite3_memory_used(), 0);
        tlx_close_db();
        EXPECT_EQ(logs.contains_prefix("sqlite_memstatus: TLX_SQLITE_MEMSTATUS("), c.logged);
    }
    tlx_test::set_env("TLX_SQLITE_MEMSTATUS", nullptr);
}

// A host that used SQLite before the engine keeps its statistics.
TEST(Lifecycle, MemoryStatisticsStayOnWhenTheHostStartedSQLite) {
    ASSERT_EQ(sqlite3_initialize(), SQLITE_OK);
    tlx_test::set_env("TLX_SQLITE_MEMSTATUS", "off");
    LogCapture logs;
    ASSERT_EQ(tlx_open_dbU8(path("DB/retail.db").c_str()), 0);
    EXPECT_FALSE(tlx::apply_sqlite_memstatus_setting());
    EXPECT_GT(sqlite3_memory_used(), 0);
    tlx_close_db();
    EXPECT_TRUE(logs.contains_prefix("sqlite_memstatus: SQLite was started before the engine"));
    tlx_test::set_env("TLX_SQLITE_MEMSTATUS", nullptr);
}

TEST(Lifecycle, SetRecycleStoresAnyValueAndLogsIt) {
    LogCapture log;
    EXPECT_EQ(tlx_set_recycle(30), 0);
    EXPECT_EQ(tlx::engine().retention_days.load(), 30);
    EXPECT_EQ(tlx_set_recycle(-5), 0);
    EXPECT_EQ(tlx::engine().retention_days.load(), -5);
    EXPECT_EQ(tlx_set_recycle(0), 0);
    // Compares the complete log, so an extra or missing line fails as well as a wrong one.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"tlx_set_recycle: set recycle keepday(30)",
                                                     "tlx_set_recycle: set recycle keepday(-5)",
                                                     "tlx_set_recycle: set recycle keepday(0)"}));
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
namespace {
// Returns the process's virtual size in kB, or -1 when the field is not found.
long vm_size_kb() {
    std::ifstream status("/proc/self/status");
    std::string key;
    // Whitespace separates the tokens, so a line such as "VmSize: 12345 kB" gives the key and then
    // 12345; the unit is left unread.
    while (status >> key) {
        if (key == "VmSize:") {
            long kb = 0;
            status >> kb;
            return kb;
        }
    }
    return -1;
}
}  // namespace

// The address-space limit leaves room for the open but not for a thread
// stack, so starting the writer fails. No thread may have run in this
// process before, or the thread library would reuse a cached stack.
TEST(Lifecycle, WriterThatCannotStartReturns6AndFreesTheLock) {
    std::string db = path("DB/retail.db");
    // Creates the database and opens it once on this thread, so the open under the limit need not
    // provision it. The reset closes that connection at once.
    tlx::tlx_restore_org_db(db);
    tlx::db_open(db).reset();
    // Checks the precondition named above; with a second thread present the result would prove
    // nothing.
    ASSERT_EQ(thread_count(), 1);

    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
    long vm = vm_size_kb();
    ASSERT_GT(vm, 0);
    rlimit tight = saved;
    // Allows 3 MiB beyond the current size: a VmSize of 100000 kB gives (100000 + 3072) * 1024 =
    // 105545728 bytes. Only the soft limit changes, so the process may raise it again.
    tight.rlim_cur = static_cast<rlim_t>(vm + 3 * 1024) * 1024;
    LogCapture log;
    ASSERT_EQ(setrlimit(RLIMIT_AS, &tight), 0);
    // Nothing but the open runs under the limit. Its result is checked after the limit is
    // restored, since a failing check allocates memory too.
    int32_t rc = tlx_open_dbU8(db.c_str());
    ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);

    EXPECT_EQ(rc, 6);
    EXPECT_TRUE(log.contains_prefix("tlx_open_db8: start thread fail("));
    EXPECT_FALSE(tlx::engine_is_open());
    EXPECT_EQ(tlx::engine().connection.get(), nullptr);
    EXPECT_EQ(tlx::engine().db_path, "");
    bool lock_free = false;
    // The lock is tried from another thread because db_lock is recursive: had the failed open kept
    // it, this thread could still lock it again and the leak would go unnoticed.
    std::thread([&] {
        lock_free = tlx::engine().db_lock.try_lock();
        if (lock_free) tlx::engine().db_lock.unlock();
    }).join();
    EXPECT_TRUE(lock_free);

    // The same path opens once memory is available, so the failure left nothing behind that blocks
    // a retry.
    EXPECT_EQ(tlx_open_dbU8(db.c_str()), 0);
    EXPECT_EQ(tlx_close_db(), 0);
}
#endif
