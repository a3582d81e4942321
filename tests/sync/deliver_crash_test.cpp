// A slave killed between the master's acknowledgements and the grouped
// delete of the acknowledged objects from its sync.db: the slave's client
// runs in a process of its own (deliver_child.cpp) against this process's
// master and is killed with SIGKILL; started again, it sends the objects
// left in sync.db once more and the master stores every record once.
#include <gtest/gtest.h>
#include <signal.h>

#include <random>
#include <string>

#include "core/util/util.h"
#include "support/child.h"
#include "support/records.h"
#include "support/support.h"
#include "sync/client.h"
#include "sync/sync.h"
#include "tallyra.h"

namespace {

using tlx_test::query_one;
using tlx_test::wait_until;

constexpr int kObjects = 400;

int64_t number(const std::string& db, const std::string& sql) {
    std::string v = query_one(db, sql);
    return v.empty() ? -1 : std::stoll(v);
}

class DeliverCrash : public ::testing::Test {
  protected:
    void SetUp() override {
        tlx_test::open_as(master_db(), "master-dev");
        tlx::SyncServerTimings t;
        t.slice_ms = 20;
        t.commit_ms = 300;
        tlx::set_sync_server_timings(t);
        tlx::SyncConf c;
        c.username = "admin";
        c.password = "s3cret";
        ASSERT_EQ(tlx::StartSyncDBSvr(c), 0);
    }
    void TearDown() override {
        tlx::StopSyncDBSvr();
        tlx_pause_resume_db_write(0);
        tlx_close_db();
    }
    static std::string master_db() { return tlx_test::path("DB/retail.db"); }
    std::unique_ptr<tlx_test::Child> slave(const std::string& dir, const std::string& device,
                                           int fill, int group, int flush_ms) {
        tlx::make_folders(dir);
        auto c = std::make_unique<tlx_test::Child>(
            TLX_DELIVER_CHILD,
            std::vector<std::string>{dir, std::to_string(tlx::sync_server_port()), device,
                                     std::to_string(fill), std::to_string(group),
                                     std::to_string(flush_ms)});
        EXPECT_TRUE(c->started());
        return c;
    }
    int64_t stored(const std::string& device) {
        return number(master_db(),
                      "select count(*) from SYNC_RECEIVED where DEVICE_ID = '" + device + "'");
    }
};

TEST_F(DeliverCrash, KilledBeforeTheGroupedDeleteResendsAndTheMasterStoresEachRecordOnce) {
    struct Case {
        const char* name;
        int group;     // acknowledged objects per delete
        int flush_ms;  // oldest acknowledgement's age that forces the delete
        // Killed with the master's writer paused once half is stored, so
        // the acknowledgements and deletes stand still; otherwise at a
        // random point of the delivery.
        bool pause;
    };
    const Case cases[] = {
        {"no delete committed yet", 1000000, 600000, true},
        {"groups of 16 deleted, the last one pending", 16, 600000, true},
        {"deleted by time, killed at random", 1000000, 20, false},
    };
    std::mt19937 rng(40);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string device = "slave-" + std::to_string(++n);
        std::string dir = tlx_test::path(device);
        std::string sync_db = dir + "/sync.db";
        {
            auto s = slave(dir, device, kObjects, c.group, c.flush_ms);
            int64_t kill_at = c.pause ? kObjects / 2 : kObjects / 4 + rng() % (kObjects / 2);
            ASSERT_TRUE(wait_until([&] { return stored(device) >= kill_at; }, 20000))
                << s->out() << s->err();
            if (c.pause) {
                tlx_pause_resume_db_write(1);
                tlx::sleep_ms(500);  // replies are refusals now
            }
            EXPECT_EQ(s->stop(SIGKILL), 128 + SIGKILL);
            tlx_pause_resume_db_write(0);
            ASSERT_EQ(tlx_wait_stored(5000), 0);
        }
        int64_t left = number(sync_db, "select count(*) from SYNC_OBJ");
        int64_t deleted = kObjects - left, got = stored(device);
        // Nothing the master has not stored was deleted; some it stored
        // and acknowledged are still there.
        EXPECT_LE(deleted, got);
        if (c.pause) {
            EXPECT_GE(got, kObjects / 2);
            EXPECT_LT(deleted, got);
            if (c.group < kObjects) {
                EXPECT_GE(deleted, c.group);
                EXPECT_EQ(deleted % c.group, 0);
            } else {
                EXPECT_EQ(deleted, 0);
            }
        }
        auto s = slave(dir, device, 0, 512, 1000);
        EXPECT_TRUE(wait_until(
            [&] { return number(sync_db, "select count(*) from SYNC_OBJ") == 0; }, 20000))
            << s->out() << s->err();
        EXPECT_EQ(s->stop(SIGTERM), 0);
        ASSERT_EQ(tlx_wait_stored(5000), 0);
        EXPECT_EQ(stored(device), kObjects);
        EXPECT_EQ(number(master_db(),
                         "select sum(sum_stops) from summary_heatmap_day where "
                         "device_id = '" +
                             device + "'"),
                  kObjects);
    }
}

}  // namespace
