// The child of the crash trials: opens the engine on the database path it
// is given and streams records of every kind at a steady rate until it is
// killed (or, bounded, after about a minute). It reports its progress on
// standard output, one line each, so the parent can tell when a kill came:
// "opening" before the open, "open <status>" after it, then "sync client
// <state>" (2 running: a MASTER-CONN section of type 1 made it a slave).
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

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const char* db_path = argv[1];
    int first = atoi(argv[2]);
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
    // About 2 ms a step of nine records: some 4,500 records a second.
    for (int k = 0; k < 30000; ++k) {
        tlx_test::queue_stream_step(first + k);
        usleep(2000);
    }
    tlx_close_db();
    return 0;
}
