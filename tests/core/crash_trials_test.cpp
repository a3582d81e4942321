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

    bool start(const std::string& db_path, int first) {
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
        char* argv[] = {const_cast<char*>(TLX_CRASH_CHILD), &path[0], &first_text[0], nullptr};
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

}  // namespace
