// One master process of `tallyra run` and fifty slaves: fifty connections
// from this process speaking the sync protocol, each handing over its own
// records one insert_record at a time as a slave's client does. Every record
// must arrive once, and the master's threads and descriptors must follow its
// connections and fall back when they end.
#include <dirent.h>
#include <json/json.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "support/child.h"
#include "support/fake_master.h"
#include "support/support.h"
#include "support/sync_peer.h"
#include "sync/sync.h"

namespace {

using tlx_test::Child;

// A number of /proc/<pid>/status ("Threads", "VmRSS" in kB), -1 when absent.
long proc_status(pid_t pid, const std::string& key) {
    std::string s = tlx_test::read_all("/proc/" + std::to_string(pid) + "/status");
    size_t at = s.find("\n" + key + ":");
    if (at == std::string::npos) return -1;
    return strtol(s.c_str() + at + key.size() + 2, nullptr, 10);
}

long open_fds(pid_t pid) {
    DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (d == nullptr) return -1;
    long n = 0;
    while (struct dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

std::string heatmap_object(const std::string& device, int i) {
    char t[24];
    snprintf(t, sizeof t, "2024-05-17 %02d:%02d:00", 9 + i / 60, i % 60);
    return "{\"cam_idx\":0,\"device_id\":\"" + device + "\",\"localtime\":\"" + t +
           "\",\"obj_type\":10,\"region_idx\":" + std::to_string(i) +
           ",\"stay_sec\":" + std::to_string(i) + ",\"stops\":1}";
}

TEST(SyncLoad, FiftySlavesDeliverEveryRecordWithBoundedThreadsAndDescriptors) {
    const int kSlaves = 50, kRecords = 100;
    int port = tlx_test::free_loopback_port();
    tlx_test::write_file(
        "master/retail.ini",
        "[GENERAL]\ndevice_id=load-master\ncam_count=1\n\n[CAM01]\ncam_name=Door\n\n"
        "[MASTER-CONN]\ntype=2\nport=" +
            std::to_string(port) + "\nusername=" + tlx::encipher_config_value("shop") +
            "\npassword=" + tlx::encipher_config_value("load-secret") + "\n");
    std::string dir = tlx_test::path("master");
    Child master(TALLYRA_BIN, {"run", "--app-dir", dir, "--status-every", "1"}, "master");
    ASSERT_TRUE(master.started());
    ASSERT_TRUE(tlx_test::wait_until(
        [&] {
            tlx_test::SyncPeer p(port);
            return p.connected();
        },
        10000));
    // Settled: the engine's threads have started (its first status line is
    // out) and the probe's connection thread has ended.
    ASSERT_TRUE(tlx_test::wait_until([&] { return master.says("run: idle,"); }, 10000));
    tlx::sleep_ms(300);
    long base_threads = proc_status(master.pid(), "Threads");
    long base_fds = open_fds(master.pid());
    ASSERT_GT(base_threads, 0);

    std::atomic<int> failures{0}, connected{0}, retries{0};
    std::atomic<bool> done{false};
    long max_threads = 0, max_fds = 0, max_rss = 0;
    std::thread sampler([&] {
        while (!done.load()) {
            max_threads = std::max(max_threads, proc_status(master.pid(), "Threads"));
            max_fds = std::max(max_fds, open_fds(master.pid()));
            max_rss = std::max(max_rss, proc_status(master.pid(), "VmRSS"));
            tlx::sleep_ms(20);
        }
    });
    std::vector<std::thread> slaves;
    for (int s = 0; s < kSlaves; ++s) {
        slaves.emplace_back([&, s] {
            // Like a slave's client, a refused or dropped connection is
            // tried again.
            std::unique_ptr<tlx_test::SyncPeer> peer =
                tlx_test::logged_in_peer(port, "shop", "load-secret", 50, 100, &retries);
            if (!peer) {
                ++failures;
                return;
            }
            ++connected;
            // All connected at once before the records flow.
            tlx_test::wait_until([&] { return connected.load() == kSlaves; }, 10000);
            std::string device = "load-" + std::to_string(s);
            for (int i = 0; i < kRecords; ++i) {
                Json::Value records(Json::arrayValue), obj;
                tlx::sync_json_parse(heatmap_object(device, i), &obj);
                records.append(obj);
                if (peer->insert(records) != 0) ++failures;
            }
        });
    }
    for (std::thread& t : slaves) t.join();
    // Fallen back once the connections have ended.
    bool settled = tlx_test::wait_until(
        [&] {
            return proc_status(master.pid(), "Threads") <= base_threads + 1 &&
                   open_fds(master.pid()) <= base_fds + 1;
        },
        10000);
    done = true;
    sampler.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(settled) << proc_status(master.pid(), "Threads") << " threads, "
                         << open_fds(master.pid()) << " descriptors";
    // One thread and one descriptor per connection, within the master's
    // bound of 64 connections at once.
    EXPECT_LE(max_threads, base_threads + 64);
    EXPECT_LE(max_fds, base_fds + 64);
    EXPECT_GT(max_rss, 0);
    EXPECT_LT(max_rss, 1024 * 1024);  // kB
    printf(
        "master: %ld threads and %ld descriptors idle, at most %ld and %ld with %d slaves, "
        "peak VmRSS %ld kB; %d connections tried again\n",
        base_threads, base_fds, max_threads, max_fds, kSlaves, max_rss, retries.load());

    std::string db = dir + "/DB/retail.db";
    // Every record once: one hour row per region with one stop.
    EXPECT_EQ(tlx_test::query_one(db,
                                  "select count(*) from summary_heatmap_hour where device_id "
                                  "like 'load-%'"),
              std::to_string(kSlaves * kRecords));
    EXPECT_EQ(tlx_test::query_one(db,
                                  "select count(*) from summary_heatmap_hour where device_id "
                                  "like 'load-%' and (sum_stops != 1 or sum_stay_sec != "
                                  "region_idx)"),
              "0");
    EXPECT_EQ(tlx_test::query_one(db,
                                  "select count(*) from (select sum(sum_stops) as n from "
                                  "summary_heatmap_day where device_id like 'load-%' group "
                                  "by device_id) where n = " +
                                      std::to_string(kRecords)),
              std::to_string(kSlaves));
    EXPECT_EQ(master.stop(SIGTERM), 0);
    EXPECT_EQ(tlx_test::query_one(db, "pragma integrity_check"), "ok");
}

}  // namespace
