// Notification burst benchmark: face records per second from the exported
// call to committed rows with no rules, and with one rule that sends a chat
// notification for every face, posted to a local web server that answers
// after a delay (as a web application does) or never answers. The rate with
// the rule is printed against the rate without, with what the notification
// pool did during the burst: its peak of threads, the posts that reached the
// server and the notifications refused because the pool was full. Every
// record is a face never seen before, so each needs its identity read from
// the database, as an unknown visitor (given a new uuid) does.
//
// writer us/rec is the writer thread's CPU time per record during the
// burst: the disk's waits, which another program on the machine stretches,
// and the pool's posts are not in it, so it moves less than the rate. The
// face rule test is then timed alone on the same records, first with the
// identities read from the database (read+test us) and then from the face
// cache (test us/rec).
//
//   tlx_bench_notify_burst [--quick] [--data-dir DIR] [--records N] [--rounds R]
//                          [--delay-ms D] [--modes none,camout,answer,stall]
//
// Rounds run every mode in turn on a fresh database each, so machine drift
// hits all modes alike; --modes runs only the named ones (for a profiler).
// Exits 1 when a run fails or a record was dropped; never on speed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/config/config.h"
#include "core/crypto/crypto.h"
#include "core/db/db.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "notify/notify.h"
#include "rules/rules.h"
#include "tallyra.h"
#include "writer_clock.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kDevice = "bench-dev";
constexpr size_t kPaceLimit = 450;  // the queue takes 501

[[noreturn]] void die(const char* what, const char* detail = "") {
    fprintf(stderr, "notify_burst: %s %s\n", what, detail);
    exit(1);
}

// A web server on loopback: a few threads accept, read a request, wait
// delay_ms (or, stalling, until the end) and answer 200.
class Server {
  public:
    Server(int threads, int delay_ms, bool stall) : delay_ms_(delay_ms), stall_(stall) {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 128) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
            die("server: cannot listen");
        port_ = ntohs(a.sin_port);
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { loop(); });
    }
    ~Server() {
        stop_ = true;
        for (auto& t : threads_) t.join();
        close(fd_);
    }
    int port() const { return port_; }
    int64_t requests() const { return requests_.load(); }

  private:
    void loop() {
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) continue;
            std::string req;
            char buf[8192];
            auto end = Clock::now() + std::chrono::seconds(5);
            while (!stop_.load() && Clock::now() < end) {
                size_t head = req.find("\r\n\r\n");
                if (head != std::string::npos) {
                    size_t cl = req.find("Content-Length: ");
                    size_t want =
                        cl == std::string::npos ? 0 : strtoul(req.c_str() + cl + 16, nullptr, 10);
                    if (req.size() >= head + 4 + want) break;
                }
                pollfd q{c, POLLIN, 0};
                if (poll(&q, 1, 50) <= 0) continue;
                ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0) break;
                req.append(buf, static_cast<size_t>(n));
            }
            ++requests_;
            if (stall_) {
                while (!stop_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms_));
                static const char kReply[] =
                    "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
                send(c, kReply, sizeof kReply - 1, MSG_NOSIGNAL);
            }
            close(c);
        }
    }
    int fd_ = -1;
    int port_ = 0;
    int delay_ms_;
    bool stall_;
    std::atomic<bool> stop_{false};
    std::atomic<int64_t> requests_{0};
    std::vector<std::thread> threads_;
};

// CPU time of the writer thread so far: what the rules add to each record
// on the writer's path, measured without the disk's waits, which another
// program on the machine can stretch, and without the pool's posts.
double writer_cpu_seconds() {
    double seconds = bench::writer_cpu_seconds();
    if (seconds < 0) die("cannot read the writer's CPU clock");
    return seconds;
}

size_t queued() {
    tlx::EngineState& e = tlx::engine();
    std::lock_guard<std::mutex> lock(e.queue_lock);
    return e.queue.size();
}

int64_t rows(const std::string& like) {
    tlx::EngineState& e = tlx::engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection) return -1;
    tlx::CppSQLite3Statement& st =
        e.connection->cached("select count(*) from FACE_RECOGNITION_LOG where FACE_UUID like ?");
    tlx::bind_args(st, {like});
    tlx::CppSQLite3Query q = st.execQuery();
    int64_t n = q.eof() ? 0 : q.getIntField(0, 0);
    st.reset();
    return n;
}

void set(char* field, size_t size, const std::string& text) {
    memset(field, 0, size);
    memcpy(field, text.data(), std::min(size - 1, text.size()));
}

struct Mode {
    const char* name;
    int action_type;  // of the one face rule; 0: no rule
    bool stall;
};

struct Result {
    double rate = 0;
    int64_t dropped = 0;
    int peak_threads = 0;
    int64_t posted = 0;
    int64_t refused = 0;
    double test_us = 0;       // identities from the face cache
    double read_test_us = 0;  // identities read from the database
    double cpu_us = 0;        // the writer's CPU time per record during the burst
};

Result run(const std::string& dir, const Mode& mode, int records, int delay_ms, int round) {
    std::string db = dir + "/run/retail.db";
    for (const char* ext : {"", "-wal", "-shm"}) fs::remove(db + ext);
    auto server = std::make_unique<Server>(8, delay_ms, mode.stall);
    FILE* f = fopen((dir + "/app/Apache/conf/httpd.conf").c_str(), "w");
    if (!f) die("cannot write httpd.conf");
    fprintf(f, "Listen %d\n", server->port());
    fclose(f);
    tlx::reset_httpd_port_for_tests();
    std::string rules = dir + "/app/rules.ini";
    f = fopen(rules.c_str(), "w");
    if (!f) die("cannot write rules");
    if (mode.action_type == TLX_ACTION_CAM_OUTPUT)
        fprintf(f,
                "[TRIGGER]\ncount=1\n[TRIGGER-0]\nenable=1\ncam_idx=65535\nevent_type=6\n"
                "action_idx=0\n[ACTION-0]\naction_type=8\nvalue1=1\nvalue2=2\n");
    if (mode.action_type == TLX_ACTION_LINE)
        fprintf(f,
                "[TRIGGER]\ncount=1\n[TRIGGER-0]\nenable=1\ncam_idx=65535\nevent_type=6\n"
                "action_idx=0\n[ACTION-0]\naction_type=3\nvalue1=1\nvalue2=%s\n",
                tlx::base64_encode(std::string("A visitor at the entrance")).c_str());
    fclose(f);
    if (tlx_cond_setup(rules.c_str(), nullptr, nullptr) != 0) die("rules set-up failed");
    if (tlx_open_dbU8(db.c_str()) != TLX_OK) die("engine open failed");
    auto cfg = std::make_shared<tlx::Config>();
    cfg->device_id = kDevice;
    tlx::publish_config(cfg);

    tlx::JobPool& pool = tlx::notify_pool();
    int64_t refused_before = pool.refused();
    std::string prefix = "nb-" + std::to_string(round) + "-" + mode.name + "-";
    FaceRecordA r;
    time_t now = time(nullptr);
    struct tm lt;
    localtime_r(&now, &lt);
    double cpu0 = writer_cpu_seconds();
    auto t0 = Clock::now();
    for (int i = 0; i < records; ++i) {
        while (queued() >= kPaceLimit) std::this_thread::sleep_for(std::chrono::microseconds(50));
        memset(&r, 0, sizeof r);
        set(r.device_id, sizeof r.device_id, kDevice);
        set(r.face_uuid, sizeof r.face_uuid, prefix + std::to_string(i));
        r.face_id = 1;
        r.group = static_cast<uint16_t>(3 + i % 5);
        r.place = TLX_FACE_PLACE_IN;
        r.cam_idx = static_cast<uint16_t>(i % 16);
        r.age = static_cast<uint16_t>(20 + i % 50);
        r.gender = static_cast<uint16_t>(i % 2);
        r.confidence = 90;
        memcpy(&r.time, &lt, sizeof r.time);
        if (tlx_face_record_updateU8(&r) != TLX_OK) die("tlx_face_record_updateU8 failed");
    }
    auto deadline = Clock::now() + std::chrono::seconds(600);
    int64_t n = 0;
    while ((n = rows(prefix + "%")) < records && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    auto t1 = Clock::now();
    Result res;
    res.rate = records / std::chrono::duration<double>(t1 - t0).count();
    res.cpu_us = (writer_cpu_seconds() - cpu0) * 1e6 / records;
    res.dropped = records - n;
    res.refused = pool.refused() - refused_before;
    res.posted = server->requests();
    // The face rule test alone, as the writer runs it after a commit, with
    // the pool as the burst left it: steadier than the rate on a busy machine.
    // First with the faces' identities read from the database, as for faces
    // seen for the first time (the burst's are), then from the face cache.
    tlx_refresh_face_cache("");
    for (double* us : {&res.read_test_us, &res.test_us}) {
        auto t2 = Clock::now();
        for (int i = 0; i < records; ++i)
            tlx::tlx_cond_test_internal((prefix + std::to_string(i)).c_str(),
                                        static_cast<uint16_t>(i % 16), 30, 1, 0, std::string());
        *us = std::chrono::duration<double, std::micro>(Clock::now() - t2).count() / records;
    }
    tlx_close_db();
    // The posts still waiting finish before the next mode: a stalled server
    // hangs up, so they fail at once.
    server.reset();
    if (!pool.wait_idle(60000)) die("notification backlog did not drain");
    res.peak_threads = pool.peak_threads();
    return res;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    std::string dir = (fs::temp_directory_path() / "tlx-bench-notify").string();
    int records = 20000, rounds = 3, delay_ms = 5;
    std::string only;  // comma-separated mode names; empty: all
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&] {
            if (i + 1 >= argc) die("missing value for", a.c_str());
            return std::string(argv[++i]);
        };
        if (a == "--quick") {
            records = 2000;
            rounds = 1;
        } else if (a == "--data-dir") {
            dir = value();
        } else if (a == "--records") {
            records = atoi(value().c_str());
        } else if (a == "--rounds") {
            rounds = atoi(value().c_str());
        } else if (a == "--delay-ms") {
            delay_ms = atoi(value().c_str());
        } else if (a == "--modes") {
            only = "," + value() + ",";
        } else {
            die("unknown option", a.c_str());
        }
    }
    if (records < 1 || rounds < 1) die("records and rounds must be positive");
    fs::create_directories(dir + "/app/Apache/conf");
    fs::create_directories(dir + "/run");
    setenv("TLX_APP_DIR", (dir + "/app").c_str(), 1);
    setenv("TLX_LOG", "none", 0);
    // Posts to a stalled server give up after 2 s, so a mode's backlog
    // does not spill into the next.
    tlx::notify_settings().timeout_ms = 2000;

    // none: no rules; camout: one rule for every face bound to a camera
    // output (no host callback), the cost of the rule test alone; answer and
    // stall: the same rule bound to a chat notification.
    const Mode modes[] = {{"none", 0, false},
                          {"camout", TLX_ACTION_CAM_OUTPUT, false},
                          {"answer", TLX_ACTION_LINE, false},
                          {"stall", TLX_ACTION_LINE, true}};
    const int kModes = static_cast<int>(sizeof modes / sizeof modes[0]);
    printf(
        "notify_burst: %d face records per phase, %d round(s), pool of %d threads and %d "
        "waiting, server delay %d ms\n",
        records, rounds, tlx::kNotifyMaxThreads, tlx::kNotifyMaxPending, delay_ms);
    printf("%-8s %5s %12s %9s %10s %8s %8s %9s %8s %13s %12s %12s\n", "mode", "round", "records/s",
           "vs none", "vs camout", "threads", "posted", "refused", "dropped", "writer us/rec",
           "read+test us", "test us/rec");
    std::vector<std::vector<double>> rates(kModes), test_us(kModes), read_us(kModes),
        cpu_us(kModes);
    int64_t dropped = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int m = 0; m < kModes; ++m) {
            // A mode left out still gets a rate of 0, so the columns stay in place.
            if (!only.empty() &&
                only.find("," + std::string(modes[m].name) + ",") == std::string::npos) {
                for (auto* v : {&rates, &test_us, &read_us, &cpu_us}) (*v)[m].push_back(0);
                continue;
            }
            Result r = run(dir, modes[m], records, delay_ms, round);
            rates[m].push_back(r.rate);
            test_us[m].push_back(r.test_us);
            read_us[m].push_back(r.read_test_us);
            cpu_us[m].push_back(r.cpu_us);
            dropped += r.dropped;
            printf("%-8s %5d %12.0f %8.1f%% %9.1f%% %8d %8lld %9lld %8lld %13.2f %12.2f %12.2f\n",
                   modes[m].name, round + 1, r.rate, 100.0 * r.rate / rates[0].back(),
                   m >= 1 ? 100.0 * r.rate / rates[1].back() : 100.0, r.peak_threads,
                   static_cast<long long>(r.posted), static_cast<long long>(r.refused),
                   static_cast<long long>(r.dropped), r.cpu_us, r.read_test_us, r.test_us);
            fflush(stdout);
        }
    }
    printf("\nmedians over rounds\n%-8s %12s %9s %10s %13s %12s %12s\n", "mode", "records/s",
           "vs none", "vs camout", "writer us/rec", "read+test us", "test us/rec");
    for (int m = 0; m < kModes; ++m)
        printf("%-8s %12.0f %8.1f%% %9.1f%% %13.2f %12.2f %12.2f\n", modes[m].name,
               median(rates[m]), 100.0 * median(rates[m]) / median(rates[0]),
               m >= 1 ? 100.0 * median(rates[m]) / median(rates[1]) : 100.0, median(cpu_us[m]),
               median(read_us[m]), median(test_us[m]));
    if (dropped != 0) {
        printf("FAIL: %lld record(s) dropped\n", static_cast<long long>(dropped));
        return 1;
    }
    return 0;
}
