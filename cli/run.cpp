// tallyra run: keeps the engine open until SIGINT or SIGTERM, optionally
// feeding it an event file (or a generated store day) at a chosen rate, and
// prints a status line now and then. In slave mode (retail.ini MASTER-CONN)
// the engine's sync client delivers to the master meanwhile, so two of these
// processes make a master and a slave on one machine.
#include <json/json.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cli.h"

namespace tallyra_cli {

namespace {

volatile sig_atomic_t g_stop = 0;

void on_signal(int) {
    g_stop = 1;
}

void catch_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

int64_t monotonic_ms() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Objects waiting in the slave's sync store, -1 when there is none.
int64_t sync_backlog(const std::string& app_dir) {
    std::string path = app_dir + "/sync.db";
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return -1;
    sqlite3* db = open_readonly(path);
    if (db == nullptr) return -1;
    int64_t n = query_int(db, "select count(*) from SYNC_OBJ", -1);
    sqlite3_close(db);
    return n;
}

// Lines this run could not hand over: malformed ones and those the engine
// refused outright.
struct Tally {
    int64_t rejected = 0, malformed = 0;
};

// Prints one status line; returns the records the writer did not store
// (failed or discarded).
int64_t print_status(const Options& o, const Tally& t, const char* when) {
    TlxQueueCounters c = queue_counters();
    int64_t backlog = sync_backlog(o.app_dir);
    std::string b = backlog < 0 ? std::string("-") : std::to_string(backlog);
    printf(
        "run: %s queued %lld, stored %lld, failed %lld, refused %lld, discarded %lld, "
        "rejected %lld, malformed %lld, sync backlog %s\n",
        when, static_cast<long long>(c.queued), static_cast<long long>(c.stored),
        static_cast<long long>(c.failed), static_cast<long long>(c.refused),
        static_cast<long long>(c.discarded), static_cast<long long>(t.rejected),
        static_cast<long long>(t.malformed), b.c_str());
    fflush(stdout);
    return c.failed + c.discarded;
}

bool read_lines(const std::string& file, std::vector<std::string>& lines) {
    std::ifstream in(file);
    if (!in) return false;
    for (std::string s; std::getline(in, s);)
        if (s.find_first_not_of(" \t\r") != std::string::npos) lines.push_back(s);
    return true;
}

}  // namespace

int cmd_run(const Options& o) {
    if (!o.args.empty()) {
        fprintf(stderr, "tallyra run: unexpected argument %s\n", o.args[0].c_str());
        return 2;
    }
    if (!o.replay.empty() && o.run_generate) {
        fprintf(stderr, "tallyra run: --replay and --generate exclude each other\n");
        return 2;
    }
    if (!prepare_app_dir(o, o.run_generate ? o.cameras : 4)) return 1;
    std::vector<std::string> lines;
    std::string source = o.replay;
    if (o.run_generate) {
        Options g = o;
        g.out = o.app_dir + "/run-day.jsonl";
        g.expect = o.app_dir + "/run-day.expect.json";
        if (cmd_generate(g) != 0) return 1;
        source = g.out;
    }
    if (!source.empty() && !read_lines(source, lines)) {
        fprintf(stderr, "tallyra run: cannot read %s\n", source.c_str());
        return 1;
    }
    catch_signals();
    if (!open_engine(o)) return 1;
    if (!o.metrics.empty()) {
        int port = start_metrics(o.metrics);
        if (port == 0) {
            tlx_close_db();
            return 1;
        }
        std::string host = o.metrics.substr(0, o.metrics.rfind(':'));
        printf("run: metrics on http://%s:%d/metrics\n", host.c_str(), port);
    }
    std::string device = local_device_id(o);
    printf("run: engine open on %s; %zu events to feed at %d per second; stop with Ctrl-C\n",
           o.db.c_str(), lines.size(), o.rate);
    fflush(stdout);

    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Tally t;
    size_t fed = 0;
    int64_t start = monotonic_ms(), next_status = start + o.status_every * 1000;
    while (!g_stop) {
        int64_t now = monotonic_ms();
        size_t due = static_cast<size_t>((now - start) * o.rate / 1000);
        while (fed < lines.size() && fed < due && !g_stop) {
            const std::string& s = lines[fed++];
            Json::Value v;
            std::string err, problem;
            if (!reader->parse(s.data(), s.data() + s.size(), &v, &err)) {
                ++t.malformed;
                continue;
            }
            int32_t rc = feed_event(v, device, problem);
            if (!problem.empty()) {
                ++t.malformed;
            } else if (rc != TLX_OK) {
                ++t.rejected;
            }
        }
        if (now >= next_status) {
            print_status(o, t, fed < lines.size() ? "feeding," : "idle,");
            next_status = now + o.status_every * 1000;
        }
        struct timespec pause = {0, 50 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    printf("run: stopping\n");
    fflush(stdout);
    // What is still queued is committed before the close, which would
    // discard it.
    if (tlx_wait_stored(10000) != TLX_OK) printf("run: the writer did not finish in 10 s\n");
    // The counters live on after the close, so the last line counts the
    // records the close discarded.
    tlx_close_db();
    stop_metrics();
    if (print_status(o, t, "closed,") > 0) {
        fprintf(stderr, "tallyra run: some records could not be stored; see the engine log\n");
        return 1;
    }
    return 0;
}

}  // namespace tallyra_cli
