// tallyra run: keeps the engine open until SIGINT or SIGTERM, optionally
// feeding it an event file (or a generated store day) at a chosen rate, and
// prints a status line now and then. In slave mode (retail.ini MASTER-CONN)
// the engine's sync client delivers to the master meanwhile, so two of these
// processes make a master and a slave on one machine.
#include <json/json.h>
#include <signal.h>
#include <string.h>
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

// The host's side of the rules: the actions only a host can perform arrive
// here (on the engine's threads) and are printed as lines.
void on_action(const CondAction* a, void*) {
    const int32_t p1 = a->u.param.p1, p2 = a->u.param.p2, p3 = a->u.param.p3;
    std::string what;
    switch (a->action_type) {
        case TLX_ACTION_IO_OUTPUT:
            what = "IO module " + std::to_string(p1) + " output pin " + std::to_string(p2) +
                   " value " + std::to_string(p3);
            break;
        case TLX_ACTION_SERIAL:
            what = "serial module " + std::to_string(p1) + " COM" + std::to_string(p2) + " mode " +
                   std::to_string(p3) + ", " + std::to_string(a->u.param.data_len) + " bytes";
            break;
        case TLX_ACTION_FR_ON_OFF:
            what = std::string("face recognition ") + (p2 ? "on" : "off") + " at camera " +
                   (p1 == 65535 ? std::string("all") : std::to_string(p1));
            break;
        case TLX_ACTION_FR_DURATION_OFF:
            what = "face recognition off for " + std::to_string(p2) + " ms at camera " +
                   (p1 == 65535 ? std::string("all") : std::to_string(p1));
            break;
        case TLX_ACTION_CAM_OUTPUT:
            what = "camera " + std::to_string(p1) + " output pin " + std::to_string(p2) +
                   " value " + std::to_string(p3);
            break;
        default:
            what = "action type " + std::to_string(a->action_type);
            break;
    }
    std::string subject(a->subject, strnlen(a->subject, sizeof a->subject));
    printf("%s run: host action: %s%s\n", local_time_now().c_str(), what.c_str(),
           subject.empty() ? "" : (" (face " + subject + ")").c_str());
    fflush(stdout);
}

int64_t mtime_ns(const std::string& path) {
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return -1;
    return static_cast<int64_t>(sb.st_mtim.tv_sec) * 1000000000 + sb.st_mtim.tv_nsec;
}

// Sets the rules file up, after printing what it holds and its problems.
void set_up_rules(const std::string& path, bool reload) {
    std::string prefix = local_time_now() + " run: rules ";
    int problems = print_rules_check(path, prefix.c_str());
    int32_t rc = tlx_cond_setup(path.c_str(), on_action, nullptr);
    printf(
        "%s run: rules %s %s%s\n", local_time_now().c_str(), path.c_str(),
        rc == TLX_OK ? (reload ? "reloaded" : "set up") : "cannot be loaded, previous rules kept",
        problems > 0 ? (", " + std::to_string(problems) + " problems").c_str() : "");
    fflush(stdout);
}

// Lines this run could not hand over: malformed ones and those the engine
// refused outright.
struct Tally {
    int64_t rejected = 0, malformed = 0;
};

// Prints one status line; returns the records the writer did not store
// (failed or discarded).
int64_t print_status(const Options& o, const Tally& t, const char* when, int64_t started) {
    TlxQueueCounters c = queue_counters();
    TlxSyncCounters sc{};
    tlx_sync_counters(&sc);
    printf(
        "%s run: %s queued %lld, stored %lld, failed %lld, refused %lld, discarded %lld, "
        "rejected %lld, malformed %lld, %s; sync pruned %lld, sync store retries %lld, sync "
        "lost %lld, sync refused %lld\n",
        local_time_now().c_str(), when, static_cast<long long>(c.queued),
        static_cast<long long>(c.stored), static_cast<long long>(c.failed),
        static_cast<long long>(c.refused), static_cast<long long>(c.discarded),
        static_cast<long long>(t.rejected), static_cast<long long>(t.malformed),
        sync_state_words(o, started).c_str(), static_cast<long long>(sc.pruned),
        static_cast<long long>(sc.store_retries), static_cast<long long>(sc.store_lost),
        static_cast<long long>(sc.refused + sc.master_refused));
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
    // Deliveries a master reports count from here.
    const int64_t started = static_cast<int64_t>(time(nullptr));
    if (!open_engine(o)) return 1;
    if (!start_run_export(o)) {
        tlx_close_db();
        return 1;
    }
    if (!o.metrics.empty()) {
        int port = start_metrics(o.metrics);
        if (port == 0) {
            stop_run_export(o);
            tlx_close_db();
            return 1;
        }
        std::string host = o.metrics.substr(0, o.metrics.rfind(':'));
        printf("%s run: metrics on http://%s:%d/metrics\n", local_time_now().c_str(), host.c_str(),
               port);
    }
    int64_t rules_mtime = -1;
    if (!o.rules.empty()) {
        rules_mtime = mtime_ns(o.rules);
        set_up_rules(o.rules, false);
    }
    std::string device = local_device_id(o);
    printf("%s run: engine open on %s; %zu events to feed at %d per second; stop with Ctrl-C\n",
           local_time_now().c_str(), o.db.c_str(), lines.size(), o.rate);
    fflush(stdout);

    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Tally t;
    size_t fed = 0;
    int64_t start = monotonic_ms(), next_status = start + o.status_every * 1000;
    int64_t next_rules_check = start + 1000;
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
        if (!o.rules.empty() && now >= next_rules_check) {
            // A changed file (or one put back after it went) is set up again.
            int64_t m = mtime_ns(o.rules);
            if (m != rules_mtime && m >= 0) set_up_rules(o.rules, true);
            rules_mtime = m;
            next_rules_check = now + 1000;
        }
        if (now >= next_status) {
            print_status(o, t, fed < lines.size() ? "feeding," : "idle,", started);
            next_status = now + o.status_every * 1000;
        }
        struct timespec pause = {0, 50 * 1000000L};
        nanosleep(&pause, nullptr);
    }
    printf("%s run: stopping\n", local_time_now().c_str());
    fflush(stdout);
    // What is still queued is committed before the close, which would
    // discard it.
    if (tlx_wait_stored(10000) != TLX_OK) printf("run: the writer did not finish in 10 s\n");
    stop_run_export(o);
    // The counters live on after the close, so the last line counts the
    // records the close discarded.
    tlx_close_db();
    stop_metrics();
    if (print_status(o, t, "closed,", started) > 0) {
        fprintf(stderr, "tallyra run: some records could not be stored; see the engine log\n");
        return 1;
    }
    return 0;
}

}  // namespace tallyra_cli
