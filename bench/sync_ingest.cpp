// Master ingest benchmark: records per second that the master's sync server
// stores when slaves hand them over one insert_record at a time (each
// acknowledged once its writer batch has committed), for one slave and for
// many at once, against the one-slave ceiling of one record per round trip
// (1/RTT, measured with get_time exchanges on the same server). The engine
// runs in this process in master mode; the slaves are connections of this
// process speaking the protocol from its byte layout.
//
//   tlx_bench_sync_ingest [--quick] [--records N] [--slaves 1,10,50] [--connects N]
//                         [--announce N] [--data-dir DIR]
//
// N records per slave (default 400; --quick: 50 and slaves 1,10). Exits 1
// when a run does not store every record once; never on speed.
//
// --connects N (default 500, --quick 100, 0 skips): N connections opened at
// once, as a chain of shops reconnecting after a restart of the master;
// connects per second until every one has been answered (a ping and its
// pong; at most 30 s, then the rate of those answered), with a listen
// backlog of 5 (not with --quick) and with the default.
// --announce N (default 30, 0 skips): N logged-in connections each announce
// a frame of 10485759 bytes and send nothing more; the process's resident
// size before, while they wait and after they are gone.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "proc_status.h"
#include "support/fake_master.h"
#include "support/sync_peer.h"
#include "sync/client.h"
#include "sync/sync.h"
#include "tallyra.h"

namespace {

int64_t tick_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

struct Options {
    bool quick = false;
    long records = 400;
    std::vector<int> slaves = {1, 10, 50};
    long connects = 500;
    long announce = 30;
    std::string dir;
};

[[noreturn]] void usage() {
    fprintf(stderr,
            "usage: tlx_bench_sync_ingest [--quick] [--records N] [--slaves 1,10,50] "
            "[--connects N] [--announce N] [--data-dir DIR]\n");
    exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    bool records_given = false, slaves_given = false, connects_given = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            o.quick = true;
        } else if (a == "--records" && i + 1 < argc) {
            o.records = strtol(argv[++i], nullptr, 10);
            records_given = true;
            if (o.records <= 0) usage();
        } else if (a == "--slaves" && i + 1 < argc) {
            o.slaves.clear();
            for (char* p = argv[++i]; *p != '\0';) {
                char* end = nullptr;
                long n = strtol(p, &end, 10);
                if (end == p || n <= 0 || n > 60) usage();
                o.slaves.push_back(static_cast<int>(n));
                p = *end == ',' ? end + 1 : end;
            }
            slaves_given = true;
        } else if (a == "--connects" && i + 1 < argc) {
            o.connects = strtol(argv[++i], nullptr, 10);
            connects_given = true;
            if (o.connects < 0 || o.connects > 5000) usage();
        } else if (a == "--announce" && i + 1 < argc) {
            o.announce = strtol(argv[++i], nullptr, 10);
            if (o.announce < 0 || o.announce > 60) usage();
        } else if (a == "--data-dir" && i + 1 < argc) {
            o.dir = argv[++i];
        } else {
            usage();
        }
    }
    if (o.quick && !records_given) o.records = 50;
    if (o.quick && !slaves_given) o.slaves = {1, 10};
    if (o.quick && !connects_given) o.connects = 100;
    return o;
}

const char* const kUser = "bench";
const char* const kPassword = "bench-secret";

std::string heatmap_object(const std::string& device, long i) {
    char t[24];
    snprintf(t, sizeof t, "2024-05-17 %02ld:%02ld:%02ld", 8 + i / 3600 % 12, i / 60 % 60, i % 60);
    return "{\"cam_idx\":0,\"device_id\":\"" + device + "\",\"localtime\":\"" + t +
           "\",\"obj_type\":10,\"region_idx\":" + std::to_string(i) +
           ",\"stay_sec\":1,\"stops\":1}";
}

// Average round trip of a get_time exchange, in microseconds.
double measure_rtt_us(int port, int exchanges) {
    tlx_test::SyncPeer peer(port);
    if (!peer.connected() || !peer.login(kUser, kPassword)) return -1;
    Json::Value reply;
    int64_t t0 = tick_us();
    for (int i = 0; i < exchanges; ++i)
        if (!peer.exchange("{\"cmd\":\"get_time\"}", reply)) return -1;
    return static_cast<double>(tick_us() - t0) / exchanges;
}

// n slaves, each handing over records objects of its own device; the rate in
// records/s, or -1 when an exchange failed.
double run(int port, int n, long records, const std::string& prefix) {
    std::atomic<int> ready{0}, failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> slaves;
    for (int s = 0; s < n; ++s) {
        slaves.emplace_back([&, s] {
            std::unique_ptr<tlx_test::SyncPeer> peer =
                tlx_test::logged_in_peer(port, kUser, kPassword, 50, 50);
            bool ok = peer != nullptr;
            if (!ok) ++failures;
            ++ready;
            while (!go.load()) tlx::sleep_ms(1);
            if (!ok) return;
            std::string device = prefix + std::to_string(s);
            for (long i = 0; i < records; ++i) {
                Json::Value list(Json::arrayValue), obj;
                tlx::sync_json_parse(heatmap_object(device, i), &obj);
                list.append(obj);
                if (peer->insert(list) != 0) {
                    ++failures;
                    return;
                }
            }
        });
    }
    while (ready.load() < n) tlx::sleep_ms(1);
    int64_t t0 = tick_us();
    go = true;
    for (std::thread& t : slaves) t.join();
    double secs = static_cast<double>(tick_us() - t0) / 1e6;
    return failures.load() == 0 ? static_cast<double>(n) * static_cast<double>(records) / secs : -1;
}

// n connections opened at once, each sending a ping as soon as it is
// connected; connects per second until every one has its pong (the master
// has accepted it and its connection thread answers), or of those answered
// within 30 s (answered_out). -1 when a connection failed.
double connect_burst(int port, long n, size_t* answered_out) {
    struct Conn {
        int fd;
        int stage;  // 0 connecting, 1 ping sent, 2 pong read
    };
    std::vector<Conn> conns;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int64_t t0 = tick_us();
    bool ok = true;
    for (long i = 0; i < n && ok; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            ok = false;
            break;
        }
        conns.push_back(Conn{fd, 0});
        if (connect(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0 &&
            errno != EINPROGRESS)
            ok = false;
    }
    const std::string ping = tlx_test::raw_frame(9, "");
    size_t answered = 0;
    while (ok && answered < conns.size() && tick_us() - t0 < 30000000) {
        std::vector<pollfd> fds;
        std::vector<Conn*> of;
        for (Conn& c : conns) {
            if (c.stage == 2) continue;
            fds.push_back(pollfd{c.fd, static_cast<short>(c.stage == 0 ? POLLOUT : POLLIN), 0});
            of.push_back(&c);
        }
        if (poll(fds.data(), fds.size(), 100) < 0) break;
        for (size_t k = 0; k < fds.size(); ++k) {
            if (fds[k].revents == 0) continue;
            Conn& c = *of[k];
            if (c.stage == 0) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
                ok = ok && err == 0 &&
                     send(c.fd, ping.data(), ping.size(), MSG_NOSIGNAL) ==
                         static_cast<ssize_t>(ping.size());
                c.stage = 1;
            } else {
                char pong[5];
                ok = ok && recv(c.fd, pong, sizeof pong, MSG_WAITALL) == 5 && pong[0] == 10;
                c.stage = 2;
                ++answered;
            }
        }
    }
    double secs = static_cast<double>(tick_us() - t0) / 1e6;
    for (const Conn& c : conns) close(c.fd);
    *answered_out = answered;
    return ok ? static_cast<double>(answered) / secs : -1;
}

// The server again with the given listen backlog (0: the default).
bool restart_server(int backlog) {
    tlx::StopSyncDBSvr();
    tlx::SyncConf c;
    c.port = 0;
    c.username = kUser;
    c.password = kPassword;
    c.listen_backlog = backlog;
    // Bounds that take every connection of the burst: the accept path is
    // measured, not the bounds.
    tlx::SyncServerLimits l;
    l.max_clients = 5000;
    l.max_pending = 5000;
    tlx::set_sync_server_limits(l);
    return tlx::StartSyncDBSvr(c) == 0 && tlx::sync_server_port() > 0;
}

// n logged-in connections announce a frame of 10485759 bytes and send no
// more of it: resident KiB before, while they wait, and once they are gone.
bool announce_lengths(int port, long n, long kib[3]) {
    kib[0] = bench::status_kib("VmRSS:");
    std::vector<std::unique_ptr<tlx_test::SyncPeer>> peers;
    for (long i = 0; i < n; ++i) {
        auto p = tlx_test::logged_in_peer(port, kUser, kPassword, 50, 50);
        if (!p || !p->send_raw(tlx_test::raw_header(1, 10485759))) return false;
        peers.push_back(std::move(p));
    }
    tlx::sleep_ms(1000);
    kib[1] = bench::status_kib("VmRSS:");
    peers.clear();
    for (int i = 0; i < 100 && tlx::sync_server_connections() > 0; ++i) tlx::sleep_ms(50);
    tlx::sleep_ms(500);
    kib[2] = bench::status_kib("VmRSS:");
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt = parse(argc, argv);
    if (opt.dir.empty()) {
        char tmpl[] = "/tmp/tlx-bench-ingest-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return 1;
        opt.dir = tmpl;
    }
    std::string app = opt.dir + "/ingest-app";
    tlx::make_folders(app + "/DB");
    tlx::delete_file(app + "/DB/retail.db");
    std::string ini =
        "[GENERAL]\ndevice_id=bench-master\ncam_count=1\n\n[CAM01]\ncam_name=Door\n\n"
        "[MASTER-CONN]\ntype=2\nport=0\nusername=" +
        tlx::encipher_config_value(kUser) + "\npassword=" + tlx::encipher_config_value(kPassword) +
        "\n";
    if (!tlx::write_whole_file(app + "/retail.ini", ini)) return 1;
    setenv("TLX_APP_DIR", app.c_str(), 1);
    setenv("TLX_LOG", "none", 0);
    std::string db = app + "/DB/retail.db";
    if (tlx_open_dbU8(db.c_str()) != TLX_OK) {
        fprintf(stderr, "engine open failed on %s\n", db.c_str());
        return 1;
    }
    int port = tlx::sync_server_port();
    if (port <= 0) {
        fprintf(stderr, "the sync server did not start\n");
        return 1;
    }
    double rtt_us = measure_rtt_us(port, opt.quick ? 200 : 2000);
    if (rtt_us <= 0) {
        fprintf(stderr, "get_time exchanges failed\n");
        return 1;
    }
    printf("master ingest on loopback, %ld heat map records per slave, one per insert_record\n",
           opt.records);
    printf("round trip (get_time exchange): %.1f us, one-slave ceiling 1/RTT = %.0f records/s\n",
           rtt_us, 1e6 / rtt_us);
    printf("%8s %12s %12s %10s\n", "slaves", "records/s", "1/RTT", "x 1/RTT");
    int rc = 0;
    for (size_t k = 0; k < opt.slaves.size(); ++k) {
        int n = opt.slaves[k];
        std::string prefix = "ingest-" + std::to_string(k) + "-";
        double rate = run(port, n, opt.records, prefix);
        printf("%8d %12.0f %12.0f %10.2f\n", n, rate, 1e6 / rtt_us, rate * rtt_us / 1e6);
        fflush(stdout);
        if (rate < 0) {
            fprintf(stderr, "%d slaves: an exchange failed\n", n);
            rc = 1;
        }
    }
    if (opt.connects > 0) {
        printf("\n%ld connections opened at once, each answered (ping, pong)\n%14s %12s %10s\n",
               opt.connects, "listen backlog", "connects/s", "answered");
        // --quick leaves out the backlog of 5, whose burst waits out SYN
        // retransmissions (up to the 30 s limit).
        std::vector<int> backlogs = opt.quick ? std::vector<int>{0} : std::vector<int>{5, 0};
        for (int backlog : backlogs) {
            if (!restart_server(backlog)) {
                fprintf(stderr, "the sync server did not start again\n");
                rc = 1;
                break;
            }
            size_t answered = 0;
            double rate = connect_burst(tlx::sync_server_port(), opt.connects, &answered);
            printf("%14d %12.0f %10zu%s\n", backlog > 0 ? backlog : tlx::kSyncListenBacklog, rate,
                   answered, answered < static_cast<size_t>(opt.connects) ? " (30 s limit)" : "");
            fflush(stdout);
            if (rate < 0) rc = 1;
            // The master ends the connections it could not take.
            for (int i = 0; i < 200 && tlx::sync_server_connections() > 0; ++i) tlx::sleep_ms(50);
        }
    }
    if (opt.announce > 0) {
        long kib[3] = {0, 0, 0};
        if (!announce_lengths(tlx::sync_server_port(), opt.announce, kib)) {
            fprintf(stderr, "the announcing connections did not log in\n");
            rc = 1;
        } else {
            printf(
                "\n%ld connections announcing 10485759 bytes each: VmRSS %.1f MiB before, "
                "%.1f MiB while they wait, %.1f MiB after\n",
                opt.announce, kib[0] / 1024.0, kib[1] / 1024.0, kib[2] / 1024.0);
        }
    }
    tlx_wait_stored(10000);
    tlx_close_db();
    // Every record once: one hour row per record, each with one stop.
    sqlite3* check = nullptr;
    long expected = 0;
    for (int n : opt.slaves) expected += n * opt.records;
    if (sqlite3_open_v2(db.c_str(), &check, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        sqlite3_prepare_v2(check,
                           "select count(*), sum(sum_stops) from summary_heatmap_hour where "
                           "device_id like 'ingest-%'",
                           -1, &st, nullptr);
        if (sqlite3_step(st) == SQLITE_ROW &&
            (sqlite3_column_int64(st, 0) != expected || sqlite3_column_int64(st, 1) != expected)) {
            fprintf(stderr, "stored %lld rows with %lld stops, expected %ld\n",
                    static_cast<long long>(sqlite3_column_int64(st, 0)),
                    static_cast<long long>(sqlite3_column_int64(st, 1)), expected);
            rc = 1;
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(check);
    return rc;
}
