// Set-up called again and again while face, queue and out-of-stock records
// stream through the writer: every record is tested against one whole rule
// set and reaches the callback registered with that set, exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "core/engine/engine.h"
#include "rules/rules.h"
#include "rules_fixture.h"
#include "support/records.h"
#include "support/support.h"
#include "tallyra.h"

namespace {

// The same id goes into retail.ini and into all records below. The writer tests only records of
// its own device, so with differing ids nothing would match.
const char* kDev = "dev-local";

// Each rule set matches every record once; its callback context counts.
struct Counter {
    std::atomic<int> face{0};
    std::atomic<int> oos{0};
    std::atomic<int> queue{0};
    std::atomic<int> wrong{0};  // an action of the other set
    // A plain int is enough here: the pin is set before the counter is first passed to
    // tlx_cond_setup and does not change afterwards.
    int32_t pin = 0;
};

// The action's value2 arrives as p2 and value3 as p3. If an action of set b (pin 20) came with the
// context of set a (pin 10), a.wrong would go up, and the event would still be counted under its
// family, so a mix-up and a loss show as separate failures.
void count_action(const CondAction* a, void* ctx) {
    auto* c = static_cast<Counter*>(ctx);
    if (a->u.param.p2 != c->pin) c->wrong++;
    switch (a->u.param.p3) {
        case 1:
            c->face++;
            break;
        case 2:
            c->oos++;
            break;
        case 3:
            c->queue++;
            break;
        default:
            c->wrong++;
    }
}

// Pin p of every action tells the rule sets apart, value3 the event family.
std::string rules_with_pin(int pin) {
    std::string p = std::to_string(pin);
    return "[TRIGGER]\ncount=3\n"
           "[TRIGGER-0]\nenable=1\ncam_idx=65535\nevent_type=6\naction_idx=0\n"
           "[TRIGGER-1]\nenable=1\ncam_idx=65535\nevent_type=300\naction_idx=1\n"
           "[TRIGGER-2]\nenable=1\ncam_idx=65535\nevent_type=400\nvalue1=0\naction_idx=2\n"
           "[ACTION-0]\naction_type=8\nvalue1=1\nvalue2=" +
           p + "\nvalue3=1\n[ACTION-1]\naction_type=8\nvalue1=1\nvalue2=" + p +
           "\nvalue3=2\n[ACTION-2]\naction_type=8\nvalue1=1\nvalue2=" + p + "\nvalue3=3\n";
}

TEST(RulesConcurrency, SetupDuringTrafficNeitherLosesNorDuplicatesMatches) {
    tlx_test::write_file("retail.ini", std::string("[GENERAL]\ndevice_id=") + kDev +
                                           "\ncam_count=4\nkeep_day=30\nsave_unknown=1\n");
    tlx_test::write_file("a.ini", rules_with_pin(10));
    tlx_test::write_file("b.ini", rules_with_pin(20));
    const std::string a_path = tlx_test::path("a.ini");
    const std::string b_path = tlx_test::path("b.ini");
    Counter a, b;
    a.pin = 10;
    b.pin = 20;
    // Set a is in force before the engine opens, so no record can meet an empty rule set.
    ASSERT_EQ(tlx_cond_setup(a_path.c_str(), count_action, &a), 0);
    std::string db = tlx_test::path("DB/retail.db");
    ASSERT_EQ(tlx_open_dbU8(db.c_str()), 0);
    tlx_test::MatchRecorder forward(true);

    constexpr int kRecords = 300;
    std::atomic<bool> done{false};
    // Starts with b because a is already loaded. One flag picks both the file and its counter, so
    // a pin that differs from the context's can only come from mixing two sets.
    std::thread swapper([&] {
        bool use_b = true;
        while (!done.load()) {
            EXPECT_EQ(tlx_cond_setup(use_b ? b_path.c_str() : a_path.c_str(), count_action,
                                     use_b ? &b : &a),
                      0);
            use_b = !use_b;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    TlxTime t = tlx_test::caller_time(2026, 3, 10, 12, 0, 0, 2, -1);
    for (int i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(tlx_test::writer_took_queue());
        FaceRecordA f;
        memset(&f, 0, sizeof f);
        strncpy(f.device_id, kDev, sizeof f.device_id - 1);
        snprintf(f.face_uuid, sizeof f.face_uuid, "face-%d", i);
        f.group = 65535;
        f.cam_idx = static_cast<uint16_t>(i % 4);
        f.time = t;
        ASSERT_EQ(tlx_face_record_updateU8(&f), 0);
        OosRecordA o;
        memset(&o, 0, sizeof o);
        strncpy(o.device_id, kDev, sizeof o.device_id - 1);
        // The fields cycle through 12 combinations of camera, region and begin flag. Trigger 1
        // names no region or begin flag, so all of them have to match.
        o.cam_idx = i % 4;
        o.region_idx = i % 3;
        o.is_begin = i % 2;
        o.time = t;
        ASSERT_EQ(tlx_oos_record_updateA(&o), 0);
        QueueStatRecordA q;
        memset(&q, 0, sizeof q);
        strncpy(q.device_id, kDev, sizeof q.device_id - 1);
        q.cam_idx = i % 4;
        q.queue_length = i;
        q.time = t;
        ASSERT_EQ(tlx_queue_stat_updateA(&q), 0);
    }
    // This waits for the faces only; out-of-stock and queue matches may still be on their way
    // until the close below.
    ASSERT_TRUE(tlx_test::wait_until([&] { return a.face + b.face == kRecords; }));
    ASSERT_TRUE(tlx_test::writer_took_queue());
    tlx_close_db();  // every follow-up has run
    // The swapping goes on until the close has returned, so the last follow-ups are tested under
    // changing rules too.
    done = true;
    swapper.join();
    // How the records split between the sets depends on timing, say 170 and 130, so only the sum
    // is fixed. A lost match makes it less than 300, a duplicate more.
    EXPECT_EQ(a.face + b.face, kRecords);
    EXPECT_EQ(a.oos + b.oos, kRecords);
    EXPECT_EQ(a.queue + b.queue, kRecords);
    EXPECT_EQ(a.wrong + b.wrong, 0);
}

}  // namespace
