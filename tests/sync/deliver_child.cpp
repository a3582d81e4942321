// A slave's sync client in a process of its own, for the delivery crash
// test: in the application directory it is given it optionally fills sync.db
// with heat map objects of one device, then delivers them to the master on
// 127.0.0.1:port with the grouped-delete timings given, until SIGTERM (it
// stops the client and exits 0) or until it is killed.
//
//   tlx_test_deliver_child APP_DIR PORT DEVICE FILL ACK_GROUP ACK_FLUSH_MS
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

#include "core/util/util.h"
#include "sync/client.h"
#include "sync/sync.h"

int main(int argc, char** argv) {
    if (argc != 7) return 2;
    std::string dir = argv[1], device = argv[3];
    int port = atoi(argv[2]), fill = atoi(argv[4]);
    setenv("TLX_APP_DIR", dir.c_str(), 1);
    // SIGTERM is taken by sigwait below, never by its default action.
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    tlx::set_clock_setter([](int64_t) { return false; });
    if (fill > 0) {
        std::string path = tlx::path_join(dir, "sync.db");
        if (tlx::InitSyncObjDB(path) != tlx::SYNC_OK) return 3;
        std::vector<tlx::PendingSyncObj> objs;
        for (int i = 0; i < fill; ++i) {
            char text[200];
            snprintf(text, sizeof text,
                     "{\"cam_idx\":1,\"device_id\":\"%s\",\"localtime\":\"2024-02-10 "
                     "10:%02d:%02d\",\"obj_type\":10,\"region_idx\":%d,\"stay_sec\":0,\"stops\":1}",
                     device.c_str(), i / 60 % 60, i % 60, i / 3600);
            objs.push_back({tlx::SYNC_OBJ_HEATMAP, text});
        }
        if (tlx::QueueSyncObjBatch(objs) != tlx::SYNC_OK) return 3;
        tlx::CloseSyncObjDB();
    }
    tlx::SyncTimings t;
    t.retry_ms = 100;
    t.ack_group = atoi(argv[5]);
    t.ack_flush_ms = atoi(argv[6]);
    tlx::set_sync_timings(t);
    tlx::SyncConf conf;
    conf.addr = "127.0.0.1";
    conf.port = port;
    conf.username = "admin";
    conf.password = "s3cret";
    conf.device_id = device;
    if (tlx::StartSyncObj(conf) != 0) return 4;
    printf("delivering\n");
    fflush(stdout);
    int sig = 0;
    sigwait(&term, &sig);
    return tlx::StopSyncObj() == 0 ? 0 : 5;
}
