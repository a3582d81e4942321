// Sync delivery benchmark: objects per second from the slave's sync client
// to a master on loopback that acknowledges at once, against the ceiling of
// one object per round trip (1/RTT, measured in the same run with get_time
// exchanges on a connection of its own). The client sends one object per
// insert_record exchange and deletes the acknowledged ones from the store in
// groups (--ack-group sets their size, SyncTimings::ack_group).
//
//   tlx_bench_sync_deliver [--quick] [--objects M] [--backlogs 0,10000,100000]
//                          [--rounds R] [--ack-group G] [--data-dir DIR] [--memory]
//
// For every backlog B the store (sync.db, fresh for each B) holds B + M
// objects when the client starts; the rate is taken over the first M
// acknowledgements, so B objects still wait behind the measured ones (with
// B = 0 the store empties). All objects carry one insertion second, so the
// client's pruning (the newest 10000 and the objects of their oldest second)
// keeps them: a real backlog of 100000 would be cut to about 10000 by the
// first pass. --memory runs the same against an in-memory store, which leaves
// the protocol alone. Each of the R rounds runs every backlog once, each run
// paired with the round trip measured right before and right after it (their
// mean); the summary gives per backlog the median of the rounds' ratios to
// 1/RTT with their lowest and highest. Exits 1 when a run does not deliver its objects
// in time; never on speed.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/util/util.h"
#include "support/fake_master.h"
#include "sync/client.h"
#include "sync/sync.h"
#include "sync/transport.h"

namespace {

// The objects the client delivers: each a heat map object of its own.
std::string object_text(long i) {
    return "{\"cam_idx\":0,\"device_id\":\"bench-slave\",\"localtime\":\"2024-05-17 "
           "10:00:00\",\"obj_type\":10,\"region_idx\":" +
           std::to_string(i) + ",\"stay_sec\":0,\"stops\":1}";
}

// The in-memory store of --memory.
class MemoryStore {
  public:
    bool fill(long n) {
        std::lock_guard<std::mutex> lock(mu_);
        for (long i = 0; i < n; ++i) objs_.push_back({object_text(i), static_cast<int32_t>(i + 1)});
        return true;
    }
    tlx::SyncStoreOps ops() {
        tlx::SyncStoreOps o;
        o.open = [](const std::string&) { return 0; };
        o.close = [] { return 0; };
        o.get = [this](int max, std::vector<tlx::SyncObjEntry>& out) {
            std::lock_guard<std::mutex> lock(mu_);
            size_t n = std::min<size_t>(static_cast<size_t>(max), objs_.size());
            out.assign(objs_.begin(), objs_.begin() + static_cast<long>(n));
            return 0;
        };
        o.del = [this](int32_t hash) {
            std::lock_guard<std::mutex> lock(mu_);
            for (auto it = objs_.begin(); it != objs_.end(); ++it) {
                if (it->hash == hash) {
                    objs_.erase(it);
                    break;
                }
            }
            return 0;
        };
        o.recycle = [](int64_t) { return 0; };
        return o;
    }

  private:
    std::mutex mu_;
    std::deque<tlx::SyncObjEntry> objs_;
};

// A fresh sync.db holding n objects, written in one transaction.
bool fill_sync_db(const std::string& dir, long n) {
    std::string path = tlx::path_join(dir, "sync.db");
    tlx::delete_file(path);
    tlx::delete_file(path + "-wal");
    tlx::delete_file(path + "-shm");
    if (tlx::InitSyncObjDB(path) != tlx::SYNC_OK) return false;
    std::vector<tlx::PendingSyncObj> objs;
    for (long i = 0; i < n; ++i) objs.push_back({tlx::SYNC_OBJ_HEATMAP, object_text(i)});
    bool ok = tlx::QueueSyncObjBatch(objs) == tlx::SYNC_OK;
    tlx::CloseSyncObjDB();
    return ok;
}

// Average round trip of a get_time exchange, in microseconds.
double measure_rtt_us(int port, int exchanges) {
    int fd = tlx::frame_connect("127.0.0.1", port, 3000);
    if (fd < 0) return -1;
    int error = -1;
    std::string reply;
    if (!tlx::frame_exchange(fd, tlx::login_command("bench", "bench", time(nullptr)), 5000, error,
                             reply)) {
        tlx::close_socket(fd);
        return -1;
    }
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (int i = 0; i < exchanges; ++i) {
        if (!tlx::frame_exchange(fd, tlx::get_time_command(), 5000, error, reply)) break;
    }
    clock_gettime(CLOCK_MONOTONIC, &b);
    tlx::close_socket(fd);
    double us = (b.tv_sec - a.tv_sec) * 1e6 + (b.tv_nsec - a.tv_nsec) / 1e3;
    return us / exchanges;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t n = v.size();
    return n == 0 ? 0 : (n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2);
}

std::vector<long> parse_list(const char* text) {
    std::vector<long> v;
    for (const char* p = text; *p;) {
        v.push_back(strtol(p, const_cast<char**>(&p), 10));
        if (*p == ',')
            ++p;
        else if (*p)
            break;
    }
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    long objects = 5000;
    int rounds = 5;
    tlx::SyncTimings timings;
    std::vector<long> backlogs = {0, 10000, 100000};
    std::string data_dir;
    bool memory = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--quick") {
            objects = 500;
            rounds = 1;
            backlogs = {0, 2000};
        } else if (a == "--objects" && i + 1 < argc) {
            objects = strtol(argv[++i], nullptr, 10);
        } else if (a == "--backlogs" && i + 1 < argc) {
            backlogs = parse_list(argv[++i]);
        } else if (a == "--rounds" && i + 1 < argc) {
            rounds = std::max(1, atoi(argv[++i]));
        } else if (a == "--ack-group" && i + 1 < argc) {
            timings.ack_group = std::max(1, atoi(argv[++i]));
        } else if (a == "--memory") {
            memory = true;
        } else if (a == "--data-dir" && i + 1 < argc) {
            data_dir = argv[++i];
        } else {
            fprintf(stderr,
                    "usage: %s [--quick] [--objects M] [--backlogs B,...] [--rounds R] "
                    "[--ack-group G] [--data-dir DIR] [--memory]\n",
                    argv[0]);
            return 2;
        }
    }
    if (data_dir.empty()) {
        char tmpl[] = "/tmp/tlx-sync-bench-XXXXXX";
        if (!mkdtemp(tmpl)) return 1;
        data_dir = tmpl;
    }
    setenv("TLX_APP_DIR", data_dir.c_str(), 1);
    if (!getenv("TLX_LOG")) setenv("TLX_LOG", "none", 1);
    // The clock is never set by a benchmark.
    tlx::set_clock_setter([](int64_t) { return false; });
    time_t stamp = time(nullptr);
    tlx::set_sync_store_clock([stamp] { return stamp; });

    tlx::set_sync_timings(timings);
    tlx_test::FakeMaster master;
    printf(
        "sync delivery to a master on loopback from %s, %ld objects measured per backlog, "
        "%d rounds\n",
        memory ? "an in-memory store" : "sync.db", objects, rounds);
    printf("%6s %10s %10s %12s %12s %8s\n", "round", "backlog", "RTT us", "objects/s", "1/RTT",
           "ratio");
    int status = 0;
    std::vector<std::vector<double>> ratios(backlogs.size()), rates(backlogs.size()),
        ceilings(backlogs.size());
    for (int round = 1; round <= rounds; ++round) {
        for (size_t k = 0; k < backlogs.size(); ++k) {
            long backlog = backlogs[k];
            MemoryStore mem;
            bool filled =
                memory ? mem.fill(backlog + objects) : fill_sync_db(data_dir, backlog + objects);
            if (!filled) {
                fprintf(stderr, "could not fill the store\n");
                return 1;
            }
            // The round trip is taken right before and right after the run:
            // their mean is the run's own ceiling on a machine whose load moves.
            double rtt_before_us = measure_rtt_us(master.port(), 2000);
            size_t before = master.acknowledged_count();
            tlx::SyncConf conf;
            conf.addr = "127.0.0.1";
            conf.port = master.port();
            conf.username = "bench";
            conf.password = "bench";
            conf.device_id = "bench-slave";
            tlx::set_sync_store(memory ? mem.ops() : tlx::SyncStoreOps());
            if (tlx::StartSyncObj(conf) != 0) {
                fprintf(stderr, "the sync client did not start\n");
                return 1;
            }
            // No configuration is loaded, so there are no device or camera
            // announcements: the clock starts at the first object's
            // acknowledgement.
            int64_t deadline = tlx::tick_ms() + 600000;
            while (master.acknowledged_count() < before + 1 && tlx::tick_ms() < deadline)
                tlx::sleep_ms(1);
            struct timespec a, b;
            clock_gettime(CLOCK_MONOTONIC, &a);
            size_t target = before + static_cast<size_t>(objects);
            while (master.acknowledged_count() < target && tlx::tick_ms() < deadline)
                tlx::sleep_ms(1);
            clock_gettime(CLOCK_MONOTONIC, &b);
            bool done = master.acknowledged_count() >= target;
            tlx::StopSyncObj();
            double rtt_us = (rtt_before_us + measure_rtt_us(master.port(), 2000)) / 2;
            double s = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
            double rate = (objects - 1) / s;
            double ratio = rate * rtt_us / 1e6;
            printf("%6d %10ld %10.1f %12.0f %12.0f %8.3f\n", round, backlog, rtt_us, rate,
                   1e6 / rtt_us, ratio);
            fflush(stdout);
            ratios[k].push_back(ratio);
            rates[k].push_back(rate);
            ceilings[k].push_back(1e6 / rtt_us);
            if (!done) {
                fprintf(stderr, "backlog %ld: not all objects delivered\n", backlog);
                status = 1;
            }
        }
    }
    printf("\nmedians of %d rounds\n%10s %12s %12s %8s %16s\n", rounds, "backlog", "objects/s",
           "1/RTT", "ratio", "ratio low-high");
    for (size_t k = 0; k < backlogs.size(); ++k) {
        printf("%10ld %12.0f %12.0f %8.3f %8.3f-%.3f\n", backlogs[k], median(rates[k]),
               median(ceilings[k]), median(ratios[k]),
               *std::min_element(ratios[k].begin(), ratios[k].end()),
               *std::max_element(ratios[k].begin(), ratios[k].end()));
    }
    tlx::set_clock_setter(nullptr);
    tlx::set_sync_store_clock(nullptr);
    return status;
}
