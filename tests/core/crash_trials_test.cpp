// Crash trials: a child process (crash_child.cpp, started with posix_spawn)
// opens the engine and streams records of every kind; it is killed with
// SIGKILL at a random moment, some trials during the first open (no
// database yet: the template write) and some during an upgrade (the
// database set back to an older version, so the open rebuilds an index
// over the face log). While it runs, this process reads the counts as a
// second reader. After each kill the file passes integrity_check, the
// engine opens it with 0, the cross-table invariants hold and every count
// the reader saw committed is still there.
//
// TLX_CRASH_TRIALS sets the number of kills (the suite runs a few;
// scripts/crash-trials.sh runs the long series) and TLX_CRASH_SEED the seed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "core/util/util.h"
#include "support/stream.h"
#include "support/support.h"
#include "tallyra.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

enum class Start { kExisting, kFirstOpen, kUpgrade };

int env_int(const char* name, int fallback) {
    const char* v = getenv(name);
    return v != nullptr && *v != '\0' ? atoi(v) : fallback;
}

// Runs SQL on the file; false when it fails.
bool exec(const std::string& db_path, const char* sql) {
    sqlite3* db = nullptr;
    bool ok = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 10000);
        ok = sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return ok;
}

struct Child {
    pid_t pid = -1;
    int out = -1;  // read end of its standard output
    std::string said;

    // With drain, the child streams nothing: it opens, waits until its
    // client has moved the outbox to sync.db, closes and exits.
    bool start(const std::string& db_path, int first, bool drain = false) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        posix_spawn_file_actions_addclose(&actions, fds[1]);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e)
            if (strncmp(*e, "TLX_LOG=", 8) != 0) env_text.push_back(*e);
        env_text.push_back("TLX_LOG=none");
        std::vector<char*> envp;
        for (std::string& s : env_text) envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::string first_text = std::to_string(first);
        std::string path = db_path;
        std::string mode = drain ? "drain" : "stream";
        char* argv[] = {const_cast<char*>(TLX_CRASH_CHILD), &path[0], &first_text[0], &mode[0],
                        nullptr};
        int rc = posix_spawn(&pid, TLX_CRASH_CHILD, &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out = fds[0];
        return rc == 0;
    }
    // Collects what the child has written so far, waiting up to ms.
    void read_output(int ms) {
        struct pollfd p = {out, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) return;
        char buf[256];
        ssize_t n = read(out, buf, sizeof buf);
        if (n > 0) said.append(buf, static_cast<size_t>(n));
    }
    void kill_and_reap() {
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        read_output(0);
        close(out);
    }
    bool opened() const { return said.find("open ") != std::string::npos; }
    // Waits up to ms for the child to exit by itself; its exit status, or -1.
    int wait_exit(int ms) {
        auto give_up = Clock::now() + std::chrono::milliseconds(ms);
        int status = 0;
        while (Clock::now() < give_up) {
            read_output(10);
            if (waitpid(pid, &status, WNOHANG) == pid) {
                read_output(0);
                close(out);
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
        }
        kill_and_reap();
        return -1;
    }
};

struct Tally {
    int kills = 0, during_first_open = 0, during_upgrade = 0, during_open = 0;
    int while_streaming = 0, failures = 0;
    int64_t faces_checked = 0;
};

TEST(CrashTrials, KilledWriterLeavesASoundDatabaseWithEveryCommittedBatch) {
    const int trials = env_int("TLX_CRASH_TRIALS", 12);
    tlx::set_free_space_provider([](const std::string&) { return int64_t{1} << 20; });
    std::mt19937 rng(static_cast<uint32_t>(env_int("TLX_CRASH_SEED", 20261224)));
    tlx_test::write_file("retail.ini", "[GENERAL]\r\ndevice_id=dev-stream\r\n");
    const std::string db = tlx_test::path("DB/retail.db");
    const std::string mobile = tlx_test::path("DB/mobile.db");
    Tally tally;
    tlx_test::StreamCounts seen;
    for (int trial = 0; trial < trials; ++trial) {
        Start start = trial % 5 == 0   ? Start::kFirstOpen
                      : trial % 3 == 1 ? Start::kUpgrade
                                       : Start::kExisting;
        if (start == Start::kFirstOpen) {
            for (const std::string& p : {db, db + "-wal", db + "-shm", mobile}) unlink(p.c_str());
            seen = tlx_test::StreamCounts();
        } else if (start == Start::kUpgrade) {
            // Back to before the face log's uuid and time index: the open
            // builds it again over every row.
            ASSERT_TRUE(exec(db,
                             "drop index if exists IX4_FACE_RECOGNITION_LOG; drop index if exists "
                             "IDX2_HUMAN_COUNTER_DAY; update DB_VERSION set VERSION = 20012701"));
        }
        // A first open takes some 50 ms and an upgrade some 15 ms here: most
        // kills of those trials land inside them.
        int window_ms = start == Start::kFirstOpen ? 60 : start == Start::kUpgrade ? 25 : 400;
        int kill_after_ms = std::uniform_int_distribution<int>(0, window_ms)(rng);

        Child child;
        ASSERT_TRUE(child.start(db, (trial + 1) * 100000));
        auto deadline = Clock::now() + std::chrono::milliseconds(kill_after_ms);
        while (Clock::now() < deadline) {
            child.read_output(5);
            tlx_test::StreamCounts now;
            if (child.opened() && tlx_test::read_stream_counts(db, &now)) seen = now;
        }
        child.kill_and_reap();
        ++tally.kills;
        if (!child.opened()) {
            if (start == Start::kFirstOpen) ++tally.during_first_open;
            if (start == Start::kUpgrade) ++tally.during_upgrade;
            if (start == Start::kExisting) ++tally.during_open;
        } else {
            ++tally.while_streaming;
        }

        std::string where = "trial " + std::to_string(trial) + " killed after " +
                            std::to_string(kill_after_ms) + " ms, child said: " + child.said;
        bool ok = true;
        struct stat st;
        if (stat(db.c_str(), &st) == 0) {
            EXPECT_GT(st.st_size, 0) << where;
            std::string integrity = tlx_test::integrity_of(db);
            EXPECT_EQ(integrity, "ok") << where;
            ok = ok && st.st_size > 0 && integrity == "ok";
        }
        ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0) << where;
        ASSERT_EQ(tlx_close_db(), 0);
        tlx_test::StreamCounts after;
        ASSERT_TRUE(tlx_test::read_stream_counts(db, &after)) << where;
        std::string broken = tlx_test::broken_invariants(after);
        std::string lost = tlx_test::lost_since(seen, after);
        EXPECT_EQ(broken, "") << where;
        EXPECT_EQ(lost, "") << where;
        EXPECT_EQ(tlx_test::integrity_of(mobile), "ok") << where;
        ok = ok && broken.empty() && lost.empty();
        if (!ok) ++tally.failures;
        tally.faces_checked += after.faces;
        seen = after;
    }
    printf(
        "crash trials: %d kills (%d during a first open, %d during an upgrade, %d during "
        "another open, %d while streaming), %d failed; %lld faces checked in all\n",
        tally.kills, tally.during_first_open, tally.during_upgrade, tally.during_open,
        tally.while_streaming, tally.failures, static_cast<long long>(tally.faces_checked));
}

// The uuids of the stream's faces committed in the main database, and of
// their objects for a master, in the outbox or in sync.db (a uuid as often
// as its objects).
struct FaceObjects {
    std::vector<std::string> records, objects;
};

std::vector<std::string> column(sqlite3* db, const char* sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) return out;
    while (sqlite3_step(st) == SQLITE_ROW) {
        const unsigned char* v = sqlite3_column_text(st, 0);
        out.emplace_back(v != nullptr ? reinterpret_cast<const char*>(v) : "");
    }
    sqlite3_finalize(st);
    std::sort(out.begin(), out.end());
    return out;
}

bool read_face_objects(const std::string& db_path, const std::string& sync_path, FaceObjects* out) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 10000);
    std::string attach = "attach database '" + sync_path + "' as s";
    bool ok = sqlite3_exec(db, attach.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    if (!ok) ADD_FAILURE() << attach << ": " << sqlite3_errmsg(db);
    if (ok) {
        // The stream's faces come in on camera 0; its checkouts log the
        // face on camera 5, a sale's row with no object of its own.
        out->records = column(db,
                              "select FACE_UUID from FACE_RECOGNITION_LOG where FACE_UUID like "
                              "'stream-%' and CAM_IDX = 0");
        bool outbox = !column(db,
                              "select name from sqlite_master where type = 'table' and name = "
                              "'SYNC_OUTBOX'")
                           .empty();
        // An outbox row whose number already holds the same object in
        // sync.db was moved, and the kill came before its delete: it is that
        // one object, which the next move drops from the outbox.
        out->objects = column(db, outbox ? "select json_extract(OBJ_CONTENT, '$.face_uuid') from "
                                           "SYNC_OUTBOX o where OBJ_TYPE = 1 and not exists "
                                           "(select 1 from s.SYNC_OBJ x where x.obj_idx = "
                                           "o.OBJ_IDX and x.obj_type = o.OBJ_TYPE and "
                                           "x.obj_content = o.OBJ_CONTENT) union all select "
                                           "json_extract(obj_content, '$.face_uuid') from "
                                           "s.SYNC_OBJ where obj_type = 1"
                                         : "select json_extract(obj_content, '$.face_uuid') from "
                                           "s.SYNC_OBJ where obj_type = 1");
    }
    sqlite3_close(db);
    return ok;
}

// What the objects lack or hold twice against the records; empty when every
// committed face has exactly one object and no object lacks its record.
std::string object_mismatch(const FaceObjects& f) {
    std::string out;
    size_t shown = 0;
    auto note = [&](const std::string& what, const std::string& uuid) {
        if (shown++ < 5) out += what + " " + uuid + "; ";
    };
    size_t i = 0, j = 0;
    while (i < f.records.size() || j < f.objects.size()) {
        if (j < f.objects.size() && j > 0 && f.objects[j] == f.objects[j - 1]) {
            note("object twice:", f.objects[j++]);
        } else if (j == f.objects.size() || (i < f.records.size() && f.records[i] < f.objects[j])) {
            note("no object:", f.records[i++]);
        } else if (i == f.records.size() || f.objects[j] < f.records[i]) {
            note("no record:", f.objects[j++]);
        } else {
            ++i, ++j;
        }
    }
    if (shown > 0)
        out += std::to_string(shown) + " mismatches of " + std::to_string(f.records.size()) +
               " records";
    return out;
}

// The same child as a slave whose master cannot be reached: its sync client
// runs, so the writer stores each face's object with the face and the
// client thread moves the objects to sync.db while it waits. Killed at
// random moments, it leaves every committed face with exactly one object,
// in the outbox or in sync.db, and no object without its face, also after
// the next run moved what an earlier one left.
TEST(CrashTrials, KilledSlaveLeavesEveryCommittedRecordWithExactlyOneObject) {
    const int trials = env_int("TLX_CRASH_TRIALS", 12);
    tlx::set_free_space_provider([](const std::string&) { return int64_t{1} << 20; });
    std::mt19937 rng(static_cast<uint32_t>(env_int("TLX_CRASH_SEED", 20270103)));
    // Port 1 on loopback refuses at once; no object is pruned.
    tlx_test::write_file("retail.ini",
                         "[GENERAL]\r\ndevice_id=dev-stream\r\n[MASTER-CONN]\r\ntype=1\r\n"
                         "addr=127.0.0.1\r\nport=1\r\nbacklog_objects=1000000\r\n");
    const std::string db = tlx_test::path("DB/retail.db");
    const std::string sync_db = tlx_test::path("sync.db");
    int failures = 0;
    size_t faces = 0, in_outbox_or_store = 0;
    for (int trial = 0; trial < trials; ++trial) {
        int kill_after_ms = std::uniform_int_distribution<int>(20, 700)(rng);
        Child child;
        ASSERT_TRUE(child.start(db, (trial + 1) * 100000));
        // The clock of the kill starts once the engine is open.
        auto give_up = Clock::now() + std::chrono::seconds(30);
        while (!child.opened() && Clock::now() < give_up) child.read_output(5);
        auto deadline = Clock::now() + std::chrono::milliseconds(kill_after_ms);
        while (Clock::now() < deadline) child.read_output(5);
        child.kill_and_reap();
        std::string where = "trial " + std::to_string(trial) + " killed " +
                            std::to_string(kill_after_ms) +
                            " ms after the open, child said: " + child.said;
        FaceObjects f;
        ASSERT_TRUE(read_face_objects(db, sync_db, &f)) << where;
        std::string mismatch = object_mismatch(f);
        EXPECT_EQ(mismatch, "") << where;
        if (!mismatch.empty()) ++failures;
        faces = f.records.size();
        in_outbox_or_store = f.objects.size();
    }
    EXPECT_GT(faces, 0u);
    // A last run left to finish moves whatever the kills left in the outbox:
    // each face's object then sits in sync.db alone, once.
    Child last;
    ASSERT_TRUE(last.start(db, (trials + 1) * 100000, true));
    EXPECT_EQ(last.wait_exit(60000), 0) << "child said: " << last.said;
    FaceObjects f;
    ASSERT_TRUE(read_face_objects(db, sync_db, &f));
    EXPECT_EQ(object_mismatch(f), "") << "after the last run, child said: " << last.said;
    sqlite3* check = nullptr;
    ASSERT_EQ(sqlite3_open_v2(db.c_str(), &check, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    EXPECT_EQ(column(check, "select count(*) from SYNC_OUTBOX"), std::vector<std::string>{"0"});
    sqlite3_close(check);
    printf("slave crash trials: %d kills, %d failed; %zu faces, %zu objects at the end\n", trials,
           failures, faces, in_outbox_or_store);
}

}  // namespace
