// The child of the crash trials: opens the engine on the database path it
// is given and streams records of every kind at a steady rate until it is
// killed (or, bounded, after about a minute). It reports its progress on
// standard output, one line each, so the parent can tell when a kill came:
// "opening" before the open, "open <status>" after it, then "sync client
// <state>" (2 running: a MASTER-CONN section of type 1 made it a slave).
// Given "drain" after the first record number, it streams nothing: it waits
// until the sync client has moved every object out of the outbox, closes
// and exits 0 ("drained"), or 1 when the outbox is still not empty after
// about 30 s.
#include <sqlite3.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "core/util/util.h"
#include "support/stream.h"
#include "sync/client.h"
#include "tallyra.h"

namespace {

void say(const std::string& line) {
    std::string text = line + "\n";
    ssize_t n = write(STDOUT_FILENO, text.data(), text.size());
    (void)n;
}

// Rows waiting in the outbox, read on a connection of its own; -1 when
// they cannot be read.
int64_t outbox_rows(const char* db_path) {
    sqlite3* db = nullptr;
    int64_t n = -1;
    if (sqlite3_open_v2(db_path, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 2000);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "select count(*) from SYNC_OUTBOX", -1, &st, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(st) == SQLITE_ROW)
            n = sqlite3_column_int64(st, 0);
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return n;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* db_path = argv[1];
    int first = atoi(argv[2]);
    bool drain = argc > 3 && strcmp(argv[3], "drain") == 0;
    // Retention keeps to its age limit whatever space the machine has left:
    // a low disk would remove every row older than now.
    tlx::set_free_space_provider([](const std::string&) { return int64_t{1} << 20; });
    say("opening");
    int rc = tlx_open_dbU8(db_path);
    say("open " + std::to_string(rc));
    if (rc != 0) return 1;
    // Naming the client keeps it in this program: it registers the start
    // the configuration load calls through the engine's hooks.
    say("sync client " + std::to_string(tlx::sync_client_state()) + " " +
        std::to_string(tlx::sync_client_counters().acknowledged));
    if (drain) {
        // Bounded: about 30 s for the client to empty the outbox.
        bool empty = false;
        for (int k = 0; k < 3000 && !empty; ++k) {
            empty = outbox_rows(db_path) == 0;
            if (!empty) usleep(10000);
        }
        tlx_close_db();
        say(empty ? "drained" : "outbox not drained");
        return empty ? 0 : 1;
    }
    // About 2 ms a step of nine records: some 4,500 records a second.
    for (int k = 0; k < 30000; ++k) {
        tlx_test::queue_stream_step(first + k);
        usleep(2000);
    }
    tlx_close_db();
    return 0;
}
