// The Wiegand box client against fake boxes on 127.a.b.c:4005: answers
// fed back to the rules, malformed answers, silent and unreachable boxes
// with their system-log events, the minute's checks, snapshots, a burst of
// box actions through the face pipeline, and no code in any log line.
#include <gtest/gtest.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../records/face/face_fixture.h"
#include "core/crypto/crypto.h"
#include "devices/wiegand/wiegand.h"
#include "rules/execute.h"
#include "rules/rules.h"
#include "support/support.h"
#include "support/wiegand_box.h"

using tlx_test::FakeWiegandBox;
using tlx_test::LogCapture;

namespace {

// Box device ids longer than the 15 characters the action record keeps.
const std::string kFront = "wiegand-box-front-door";
const std::string kBack = "wiegand-box-back-door";

// What the host callback received.
struct HostCalls {
    // Actions can arrive from pool threads while the test body polls or collects them, so every
    // access to the vector goes through this lock.
    std::mutex mu;
    std::vector<CondAction> actions;

    // Static because tlx_cond_setup takes a plain function pointer; the object travels through
    // ctx. The action is copied, so nothing here relies on the pointer after the call returns.
    static void callback(const CondAction* a, void* ctx) {
        auto* self = static_cast<HostCalls*>(ctx);
        std::lock_guard<std::mutex> lock(self->mu);
        self->actions.push_back(*a);
    }
    // Swapping leaves the stored list empty, so a test that calls this repeatedly sees only the
    // actions that arrived since the last call.
    std::vector<CondAction> take() {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<CondAction> out;
        out.swap(actions);
        return out;
    }
    // Counts without emptying, so a wait can poll it and the test can still take() the same
    // actions afterwards.
    size_t size() {
        std::lock_guard<std::mutex> lock(mu);
        return actions.size();
    }
};

// The zero in the section name is fixed text, so n must stay between 1 and 9: 2 gives
// WIEGANDBOX-02, while 10 would give WIEGANDBOX-010. The caller writes the [WIEGANDBOX] count
// itself.
std::string box_section(int n, const std::string& dev_id, const std::string& addr,
                        const std::string& mac, int enable = 1) {
    return "[WIEGANDBOX-0" + std::to_string(n) + "]\nidx=" + std::to_string(n) +
           "\nenable=" + std::to_string(enable) + "\ndev_id=" + dev_id + "\naddr=" + addr +
           "\nmac=" + mac + "\n";
}

// The lines come without a final newline, which is added here. Numbers start at 0, and the count
// in the caller's [TRIGGER] section must cover them.
std::string trigger(int n, const std::string& lines) {
    return "[TRIGGER-" + std::to_string(n) + "]\nenable=1\n" + lines + "\n";
}

// A response trigger bound to a camera output with camera 255 (the camera
// the box answered for) on the given pin.
std::string response_rule(int n, const std::string& box, int ack_nack, int pin) {
    // n numbers both the trigger and its action, so no other action in the same text may use it.
    // With ack_nack 1 the rule matches an acknowledgement, with 0 a refusal. The pin comes back to
    // the host as param.p2, which is how the tests tell which rule fired.
    return trigger(n, "cam_idx=65535\nevent_type=1000\nvalue1=" + box + "\nvalue2=" +
                          std::to_string(ack_nack) + "\naction_idx=" + std::to_string(n)) +
           "[ACTION-" + std::to_string(n) +
           "]\naction_type=8\nvalue1=255\nvalue2=" + std::to_string(pin) + "\n";
}

// The alive checks need just the first three arguments; camera, code and snapshot matter to the
// sends.
tlx::WiegandJob job(const std::string& dev_id, const std::string& addr, const std::string& mac,
                    int cam = 0, const std::string& code = "", const std::string& snapshot = "") {
    tlx::WiegandJob j;
    j.dev_id = dev_id;
    j.addr = addr;
    j.mac = mac;
    j.cam_idx = cam;
    j.wiegand_code = code;
    j.snapshot_path = snapshot;
    return j;
}

// Counts the events of all boxes together, and just those already stored. An exact comparison
// therefore needs face_test::flush() first.
int box_events(int event_id) {
    return face_test::count("select count(*) from SYS_LOG where CATEGORY = 500 and EVENT_ID = " +
                            std::to_string(event_id));
}

// Waits until the writer has stored n events of the kind, then a moment
// more for any that should not be there.
bool events_reach(int event_id, int n) {
    // Returns as soon as the count reaches n, so a larger count passes as well. Callers that must
    // rule out extra events flush and then compare box_events() exactly.
    return tlx_test::wait_until([&] { return box_events(event_id) >= n; }, 10000);
}

// A macro rather than a function because GTEST_SKIP returns from the function it stands in, which
// has to be the test body. The do/while makes it a single statement that is safe before an else.
#define REQUIRE_BOX(box)                                                                \
    do {                                                                                \
        if (!(box).listening()) GTEST_SKIP() << "no fake Wiegand box: " << (box).why(); \
    } while (0)

// SetUp opens the engine without any rules. Tests that need triggers call rules() after their fake
// boxes are listening, because the rule text has to contain the addresses of those boxes.
class WiegandClient : public ::testing::Test {
  protected:
    // Settings and hooks belong to the process, not to the fixture, so each test sets them afresh
    // here. This also undoes the retry waits, monitor intervals and check hook that an earlier
    // test installed.
    void SetUp() override {
        tlx::WiegandSettings s;
        s.connect_timeout_ms = 2000;
        s.retry_wait_ms = 20;
        // A silent box costs each exchange this long, so it is kept short. The burst test raises
        // it because its answers are held back on purpose.
        s.recv_timeout_ms = 300;
        tlx::set_wiegand_settings(s);
        // The monitor's minute is a test's business; no other periodic rules.
        tlx::FR_ON_DURATION_OFF_MANAGER::Settings m;
        m.tick_ms = 5;
        // One hour, so the periodic check does not come round during a test; the monitor test
        // lowers it to 100 ms.
        m.wiegand_every_ms = 3600000;
        tlx::FR_ON_DURATION_OFF_MANAGER::instance().configure(m);
        // The monitor checks every box as it starts; only the test of the
        // minute's checks wants them. Set before any set-up starts it.
        tlx::wiegand_hooks().check_alive = nullptr;
        face_test::open_engine(face_test::base_config());
    }
    void TearDown() override {
        // Jobs still in flight may write events or reach the host callback, so they must finish
        // before the database closes and before host is destroyed with the fixture.
        tlx::wiegand_pool().wait_idle(20000);
        tlx_close_db();
    }
    // The address of host goes along as the callback's ctx, so host must outlive the engine's use
    // of it. A failed ASSERT here leaves just this helper; the test body carries on.
    void rules(const std::string& text) {
        tlx_test::write_file("rules.ini", text);
        ASSERT_EQ(tlx_cond_setup(tlx_test::path("rules.ini").c_str(), &HostCalls::callback, &host),
                  0);
    }
    HostCalls host;
};

// ---- answers and the response triggers ------------------------------------

TEST_F(WiegandClient, AcknowledgedAndRefusedFireTheirResponseTriggers) {
    FakeWiegandBox front(FakeWiegandBox::Mode::ack);
    REQUIRE_BOX(front);
    FakeWiegandBox back(FakeWiegandBox::Mode::refuse);
    REQUIRE_BOX(back);
    // Of the four rules two can match: front acknowledges (pin 11) and back refuses (pin 12). Pins
    // 13 and 14 stand for the opposite outcomes, so either one arriving means that the result or
    // the box was mixed up.
    rules("[WIEGANDBOX]\ncount=2\n" + box_section(1, kFront, front.addr(), "1") +
          box_section(2, kBack, back.addr(), "255") + "[TRIGGER]\ncount=4\n" +
          response_rule(0, kFront, 1, 11) + response_rule(1, kBack, 0, 12) +
          response_rule(2, kFront, 0, 13) + response_rule(3, kBack, 1, 14));

    // Called directly rather than posted to the pool, so the triggers have fired by the time each
    // call returns. The actions can be taken without waiting, and they arrive in call order.
    tlx::wiegandbox_send_msg(job(kFront, front.addr(), "1", 3));
    tlx::wiegandbox_send_msg(job(kBack, back.addr(), "255", 7));
    std::vector<CondAction> got = host.take();
    ASSERT_EQ(got.size(), 2u);
    // Camera 255 becomes the camera of the face the box answered for.
    EXPECT_EQ(got[0].action_type, TLX_ACTION_CAM_OUTPUT);
    EXPECT_EQ(got[0].u.param.p1, 3);
    EXPECT_EQ(got[0].u.param.p2, 11);
    EXPECT_EQ(got[1].u.param.p1, 7);
    EXPECT_EQ(got[1].u.param.p2, 12);
    // The boxes got the send frame of their MAC, and are reachable.
    ASSERT_EQ(front.frame_count(), 1u);
    EXPECT_EQ(front.frames()[0], tlx::wiegand_send_frame(tlx::wiegand_mac_bytes("1"), "", ""));
    EXPECT_EQ(back.frames()[0], tlx::wiegand_send_frame(tlx::wiegand_mac_bytes("255"), "", ""));
    EXPECT_EQ(tlx::wiegand_reachability(kFront), 1);
    EXPECT_EQ(tlx::wiegand_reachability(kBack), 1);
}

TEST_F(WiegandClient, MalformedAnswersAreHandledWithoutHarm) {
    FakeWiegandBox box(FakeWiegandBox::Mode::reply);
    REQUIRE_BOX(box);
    rules("[WIEGANDBOX]\ncount=1\n" + box_section(1, kFront, box.addr(), "9") +
          "[TRIGGER]\ncount=2\n" + response_rule(0, kFront, 1, 1) + response_rule(1, kFront, 0, 2));
    // Builds the string byte by byte because the answers contain zeros, at which a string made
    // from a plain literal would end. Taking ints also allows values above 0x7F without a
    // narrowing error.
    auto answer = [](std::initializer_list<int> b) {
        std::string s;
        for (int x : b) s.push_back(static_cast<char>(x));
        return s;
    };
    const char* kShort = "wiegandbox_send_msg: recv resp from wiegand box fail";
    const char* kPrefix = "wiegandbox_send_msg: resp from wiegand prefix wrong";
    // An answer counts as received from 11 bytes on, must begin F0 55 55 AA AA, and carries its
    // result in byte 5: 4 fires the acknowledged rule (pin 1), 5 the refused rule (pin 2), and
    // 0x99 neither. In the 17-byte case the second header ends in 04, yet pin 2 must fire because
    // just the first answer counts.
    struct Case {
        const char* name;
        std::string reply;
        const char* line;
        int pin;      // the response trigger that fires, 0 for none
        int new_502;  // events 502 written
    } cases[] = {
        {"short", answer({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x04, 0, 0, 0, 0}), kShort, 0, 1},
        {"closed at once", "", kShort, 0, 1},
        {"wrong crc still read", answer({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x04, 1, 2, 3, 4, 5}),
         "wiegandbox_send_msg: recved wiegandbox resp, resp[5] = 0x4", 1, 0},
        {"longer than 11 bytes",
         answer({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x05, 0, 0, 0, 0, 0xF2, 0xF0, 0x55, 0x55, 0xAA, 0xAA,
                 0x04}),
         "wiegandbox_send_msg: recved wiegandbox resp, resp[5] = 0x5", 2, 0},
        {"unknown result", answer({0xF0, 0x55, 0x55, 0xAA, 0xAA, 0x99, 0, 0, 0, 0, 0xF2}),
         "wiegandbox_send_msg: recved wiegandbox resp, resp[5] = 0x99", 0, 0},
        {"wrong prefix", answer({0xF0, 0x55, 0x55, 0xAA, 0x55, 0x04, 0, 0, 0, 0, 0xF2}), kPrefix, 0,
         0},
        {"junk", "HTTP/1.1 400 Bad Request\r\n\r\n", kPrefix, 0, 0},
    };
    // A running total, since all cases write to the same database. It goes to 1, then 2, and stays
    // there, because an answer that arrives complete but wrong writes no event.
    int expected_502 = 0;
    for (const auto& c : cases) {
        LogCapture logs;
        box.set_reply(c.reply);
        tlx::wiegandbox_send_msg(job(kFront, box.addr(), "9", 4));
        EXPECT_TRUE(logs.contains(c.line)) << c.name;
        std::vector<CondAction> got = host.take();
        if (c.pin == 0) {
            EXPECT_TRUE(got.empty()) << c.name;
        } else {
            ASSERT_EQ(got.size(), 1u) << c.name;
            EXPECT_EQ(got[0].u.param.p2, c.pin) << c.name;
            EXPECT_EQ(got[0].u.param.p1, 4) << c.name;
        }
        expected_502 += c.new_502;
        EXPECT_TRUE(events_reach(502, expected_502)) << c.name;
    }
    // The waits in the loop notice missing events but not surplus ones. Flushing first makes this
    // last count exact.
    face_test::flush();
    EXPECT_EQ(box_events(502), expected_502);
    // Every connection succeeded, so a bad answer must not be reported as an unreachable box.
    EXPECT_EQ(box_events(501), 0);
}

// ---- silent and unreachable boxes ------------------------------------------

TEST_F(WiegandClient, SilentBoxWrites502EveryTime) {
    FakeWiegandBox box(FakeWiegandBox::Mode::silent);
    REQUIRE_BOX(box);
    LogCapture logs;
    // Check and send each write their own 502, unlike 501, which is written once per outage.
    tlx::wiegandbox_check_alive(job(kFront, box.addr(), "5"));
    tlx::wiegandbox_send_msg(job(kFront, box.addr(), "5"));
    EXPECT_TRUE(logs.contains("wiegandbox_check_alive: recv resp from wiegand box fail"));
    EXPECT_TRUE(logs.contains("wiegandbox_send_msg: recv resp from wiegand box fail"));
    ASSERT_TRUE(events_reach(502, 2));
    face_test::flush();
    EXPECT_EQ(box_events(502), 2);
    EXPECT_EQ(box_events(501), 0);
    // Connected, so still reachable (entered at its first exchange).
    EXPECT_EQ(tlx::wiegand_reachability(kFront), 1);
    // The event identifies the box by its address and by the MAC text from the job. DEVICE_ID
    // holds the local device, not the box's dev_id.
    EXPECT_EQ(face_test::one("select IP || '|' || STR_VAL1 || '|' || DEVICE_ID from SYS_LOG"),
              box.addr() + "|5|" + face_test::kLocal);
}

TEST_F(WiegandClient, OutageWrites501OnceAndAgainAfterARecovery) {
    std::string addr = FakeWiegandBox::unused_address();
    if (addr.empty()) GTEST_SKIP() << "no free loopback address for a refusing box";
    // The outage also reaches the system-event rules, once.
    rules("[IOMODULE-01]\nenable=1\n[TRIGGER]\ncount=1\n" +
          trigger(0, "cam_idx=65535\nevent_type=1001\nvalue1=501\naction_idx=0") +
          "[ACTION-0]\naction_type=1\nvalue1=1\nvalue2=6\n");
    LogCapture logs;
    // The first failure takes three connect attempts and turns the box from reachable to
    // unreachable. The attempts are counted before the calls below, which log refusals of their
    // own.
    tlx::wiegandbox_check_alive(job(kBack, addr, "77"));
    EXPECT_TRUE(logs.contains("wiegandbox_check_alive: connect to wiegand box(" + addr + ") fail"));
    // Each refused attempt says why.
    EXPECT_EQ(
        logs.count("socketConnect: SocketConnect fail. errno: " + std::to_string(ECONNREFUSED)),
        3u);
    // The box is already marked unreachable, so neither this check nor the send after it may add
    // another 501.
    tlx::wiegandbox_check_alive(job(kBack, addr, "77"));
    tlx::wiegandbox_send_msg(job(kBack, addr, "77"));
    EXPECT_TRUE(logs.contains("wiegandbox_send_msg: connect to wiegand box fail"));
    EXPECT_EQ(tlx::wiegand_reachability(kBack), 0);
    ASSERT_TRUE(events_reach(501, 1));
    face_test::flush();
    EXPECT_EQ(box_events(501), 1);
    EXPECT_EQ(face_test::one("select IP || '|' || STR_VAL1 from SYS_LOG where EVENT_ID = 501"),
              addr + "|77");
    // The rule bound to event 501 reaches the host on its own time, hence the wait instead of a
    // direct comparison.
    EXPECT_TRUE(tlx_test::wait_until([&] { return host.size() == 1; }, 5000));

    {
        // The box comes back: a good check marks it reachable, no event.
        FakeWiegandBox box(FakeWiegandBox::Mode::ack, addr);
        REQUIRE_BOX(box);
        // The box lives just inside this block. When the block ends its address refuses
        // connections again, which starts the second outage.
        tlx::wiegandbox_check_alive(job(kBack, addr, "77"));
        EXPECT_EQ(box.frames().at(0), tlx::wiegand_check_frame(tlx::wiegand_mac_bytes("77")));
        EXPECT_EQ(tlx::wiegand_reachability(kBack), 1);
    }
    // The next outage is written again.
    tlx::wiegandbox_check_alive(job(kBack, addr, "77"));
    // A repeat within the second outage, so the total must be 2 and not 3.
    tlx::wiegandbox_check_alive(job(kBack, addr, "77"));
    ASSERT_TRUE(events_reach(501, 2));
    face_test::flush();
    EXPECT_EQ(box_events(501), 2);
    EXPECT_EQ(box_events(502), 0);
    EXPECT_TRUE(tlx_test::wait_until([&] { return host.size() == 2; }, 5000));
    // size() left the actions in place, so the list still holds one per outage; index 1 is the
    // second, with value2=6 from ACTION-0.
    EXPECT_EQ(host.take().at(1).u.param.p2, 6);
}

TEST_F(WiegandClient, RetriesReachABoxThatComesUpBetweenAttempts) {
    std::string addr = FakeWiegandBox::unused_address();
    if (addr.empty()) GTEST_SKIP() << "no free loopback address for a refusing box";
    tlx::WiegandSettings s = tlx::wiegand_settings();
    // Must be well above the 150 ms the box takes to appear: the first attempt is refused at about
    // 0 ms, the box listens at 150, and the second attempt comes at about 400.
    s.retry_wait_ms = 400;
    tlx::set_wiegand_settings(s);
    // The first attempt is refused; the box listens before the second.
    std::unique_ptr<FakeWiegandBox> box;
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        box = std::make_unique<FakeWiegandBox>(FakeWiegandBox::Mode::ack, addr);
    });
    tlx::wiegandbox_check_alive(job(kFront, addr, "3"));
    // The other thread assigns box, so it must be joined before box is read.
    later.join();
    REQUIRE_BOX(*box);
    EXPECT_EQ(box->frame_count(), 1u);
    EXPECT_EQ(tlx::wiegand_reachability(kFront), 1);
    face_test::flush();
    EXPECT_EQ(box_events(501), 0);
}

TEST_F(WiegandClient, ConcurrentFailuresWriteOneOutage) {
    std::string addr = FakeWiegandBox::unused_address();
    if (addr.empty()) GTEST_SKIP() << "no free loopback address for a refusing box";
    // The 24 jobs fail side by side on one box. Whichever is first to mark it unreachable writes
    // the event, and the others must find that already done.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(tlx::post_wiegandbox_check_alive(job(kFront, addr, "1")));
        ASSERT_TRUE(tlx::post_wiegandbox_send_msg(job(kFront, addr, "1")));
    }
    ASSERT_TRUE(tlx::wiegand_pool().wait_idle(20000));
    ASSERT_TRUE(events_reach(501, 1));
    face_test::flush();
    EXPECT_EQ(box_events(501), 1);
}

TEST_F(WiegandClient, StopEndsTheRetryWaitsWithoutAnOutage) {
    std::string addr = FakeWiegandBox::unused_address();
    if (addr.empty()) GTEST_SKIP() << "no free loopback address for a refusing box";
    tlx::WiegandSettings s = tlx::wiegand_settings();
    s.retry_wait_ms = 600000;  // only the stop can end these waits
    tlx::set_wiegand_settings(s);
    LogCapture logs;
    ASSERT_TRUE(tlx::post_wiegandbox_check_alive(job(kFront, addr, "1")));
    ASSERT_TRUE(tlx::post_wiegandbox_send_msg(job(kFront, addr, "1")));
    // Both are running (past their frames, into the connects), not waiting.
    ASSERT_TRUE(tlx_test::wait_until([&] {
        // A job stopped before it began would not test the interrupted wait. These lines prove
        // that both jobs are under way.
        return logs.contains_prefix("wiegandbox_check_alive: mac bin: ") &&
               logs.contains_prefix("wiegandbox_send_msg: mac bin: ");
    }));
    tlx::stop_wiegand_jobs();  // joins both
    EXPECT_TRUE(
        logs.contains("wiegandbox_check_alive: stopping, wiegand box(" + addr + ") not reached"));
    EXPECT_TRUE(
        logs.contains("wiegandbox_send_msg: stopping, wiegand box(" + addr + ") not reached"));
    // Once stopped, the pool turns new jobs away and says so in the log, rather than queueing
    // them.
    EXPECT_FALSE(tlx::post_wiegandbox_check_alive(job(kFront, addr, "1")));
    EXPECT_TRUE(
        logs.contains("wiegandbox_check_alive: job pool stopped, wiegand box check not sent"));
    face_test::flush();
    EXPECT_EQ(box_events(501), 0);
    // Being stopped says nothing about the box, so its state stays as it was, although no attempt
    // got through.
    EXPECT_EQ(tlx::wiegand_reachability(kFront), 1);
}

// ---- the minute's checks ----------------------------------------------------

TEST_F(WiegandClient, MonitorChecksEveryConfiguredBox) {
    FakeWiegandBox on(FakeWiegandBox::Mode::ack);
    REQUIRE_BOX(on);
    FakeWiegandBox off(FakeWiegandBox::Mode::ack);
    REQUIRE_BOX(off);
    tlx::FR_ON_DURATION_OFF_MANAGER::Settings m;
    m.tick_ms = 5;
    m.wiegand_every_ms = 100;
    // The interval and the hook must both be in place before rules() runs, because the set-up
    // starts the monitor.
    tlx::FR_ON_DURATION_OFF_MANAGER::instance().configure(m);
    tlx::wiegand_hooks().check_alive = [] { tlx::check_all_wiegand_boxes(); };
    // Disabled boxes are checked too.
    rules("[WIEGANDBOX]\ncount=2\n" + box_section(1, kFront, on.addr(), "1") +
          box_section(2, kBack, off.addr(), "4294967296", 0));
    // A single frame could come from the check at start; a second one shows that the checks
    // repeat.
    ASSERT_TRUE(on.wait_frames(2));
    ASSERT_TRUE(off.wait_frames(2));
    // Spelled out byte by byte, so this comparison does not depend on the frame builder. The
    // second box is compared through the builder, with MAC 4294967296 (2 to the power 32), the
    // first value that no longer fits in 32 bits.
    const std::string check_one = {'\xF0', '\x55', '\x55', '\xAA', '\xAA', '\x04', '\x00', '\x05',
                                   0,      0,      0,      0,      1,      '\x60', '\xD8', '\xF2'};
    EXPECT_EQ(on.frames()[0], check_one);
    EXPECT_EQ(off.frames()[0], tlx::wiegand_check_frame(tlx::wiegand_mac_bytes("4294967296")));
    EXPECT_EQ(tlx::wiegand_reachability(kFront), 1);
    EXPECT_EQ(tlx::wiegand_reachability(kBack), 1);
}

// ---- snapshots -------------------------------------------------------------

TEST_F(WiegandClient, SnapshotTravelsPlainAndTooLargeGoesWithout) {
    FakeWiegandBox box(FakeWiegandBox::Mode::ack);
    REQUIRE_BOX(box);
    // The space after \xE0 matters: without it the letter a would be read as part of the hex
    // escape.
    std::string jpeg = "\xFF\xD8\xFF\xE0 a small picture \xFF\xD9";
    std::string enciphered;
    tlx::encipher_picture(tlx::picture_key(), jpeg, enciphered);
    tlx_test::write_file("snap/plain.jpg", jpeg);
    tlx_test::write_file("snap/face.enc.jpg", enciphered);
    // One byte short, the enciphered file can no longer be deciphered. The message must still go
    // out, just without the picture.
    tlx_test::write_file("snap/broken.enc.jpg", enciphered.substr(0, enciphered.size() - 1));
    // Tests both sides of the limit: 65518 bytes travel, one byte more is left out.
    std::string largest(tlx::kWiegandMaxPicture, 'x');
    tlx_test::write_file("snap/largest.jpg", largest);
    tlx_test::write_file("snap/large.jpg", largest + "x");
    struct Case {
        const char* file;
        std::string sent;  // the picture in the frame
        std::string line;
    } cases[] = {
        {"snap/plain.jpg", jpeg,
         "wiegandbox_send_msg: snapshot size " + std::to_string(jpeg.size()) + " bytes"},
        {"snap/face.enc.jpg", jpeg,
         "wiegandbox_send_msg: padding len: " + std::to_string(enciphered.size() - jpeg.size())},
        {"snap/broken.enc.jpg", "",
         "wiegandbox_send_msg: snapshot(" + tlx_test::path("snap/broken.enc.jpg") +
             ") cannot be deciphered, sent without picture"},
        {"snap/largest.jpg", largest, "wiegandbox_send_msg: snapshot size 65518 bytes"},
        {"snap/large.jpg", "",
         "wiegandbox_send_msg: snapshot of 65519 bytes exceeds the frame's 65518, sent without "
         "picture"},
        {"snap/missing.jpg", "",
         "wiegandbox_send_msg: open snapshot(" + tlx_test::path("snap/missing.jpg") + ") fail"},
    };
    const std::string code = "\x01\x02\x03\x04\x05\x06\x07\x1A\x10\x20\x30\x40\x50\x60\x70\x80";
    size_t n = 0;
    for (const auto& c : cases) {
        LogCapture logs;
        tlx::wiegandbox_send_msg(job(kFront, box.addr(), "8", 1, code, tlx_test::path(c.file)));
        // The box keeps the frames of all cases, so the wait is for one more each time. After it,
        // back() is the frame of this case.
        ASSERT_TRUE(box.wait_frames(++n)) << c.file;
        // The code is in every expected frame, including those whose picture is dropped: a bad
        // snapshot must not cost the box its code.
        EXPECT_EQ(box.frames().back(),
                  tlx::wiegand_send_frame(tlx::wiegand_mac_bytes("8"), code, c.sent))
            << c.file;
        EXPECT_TRUE(logs.contains(c.line)) << c.file;
    }
}

// ---- a burst through the face pipeline ------------------------------------

TEST_F(WiegandClient, BurstStaysWithinTheWorkerCapAndNeverHoldsTheWriter) {
    FakeWiegandBox box(FakeWiegandBox::Mode::hold);
    REQUIRE_BOX(box);
    tlx::WiegandSettings s = tlx::wiegand_settings();
    s.recv_timeout_ms = 15000;  // held answers come late, but they come
    tlx::set_wiegand_settings(s);
    // Each face fires trigger 0, whose action 5 sends a job to the box. The box's answer then
    // fires trigger 1, and that camera output is what reaches the host, so one action per face is
    // expected.
    rules("[WIEGANDBOX]\ncount=1\n" + box_section(1, kFront, box.addr(), "21") +
          "[TRIGGER]\ncount=2\n" + trigger(0, "cam_idx=65535\nevent_type=6\naction_idx=5") +
          "[ACTION-5]\naction_type=4\nvalue1=" + kFront + "\n" + response_rule(1, kFront, 1, 3));
    const int kFaces = 200;
    for (int i = 0; i < kFaces; ++i) {
        // The remainder keeps the last time argument between 0 and 59, so times repeat across the
        // 200 faces; the numbered id keeps the records apart.
        FaceRecordA r = face_test::face("wburst-" + std::to_string(i), 4, TLX_FACE_PLACE_IN, 2, 30,
                                        1, face_test::today_at(12, 0, i % 60));
        ASSERT_EQ(tlx_face_record_updateA(&r), 0);
    }
    // Every record is committed while the box has answered nothing.
    EXPECT_TRUE(tlx_test::wait_until(
        [&] {
            return face_test::count(
                       "select count(*) from FACE_RECOGNITION_LOG where FACE_UUID "
                       "like 'wburst-%'") == kFaces;
        },
        20000));
    // All 200 records are stored although no answer has been given, which shows that the writer
    // does not wait for the box.
    EXPECT_EQ(box.answered(), 0u);
    // With every answer held, each worker is stuck in its exchange. The box therefore sees as many
    // frames as there are workers, and the remaining jobs wait in the queue.
    EXPECT_TRUE(box.wait_frames(tlx::kWiegandMaxThreads));
    EXPECT_LE(box.peak_connections(), tlx::kWiegandMaxThreads);
    // Must come after the checks above, which depend on the box still holding its answers.
    box.release();
    EXPECT_TRUE(tlx_test::wait_until([&] { return host.size() == kFaces; }, 20000)) << host.size();
    // Exactly one frame per face: none lost in the queue and none sent twice.
    EXPECT_EQ(box.frame_count(), static_cast<size_t>(kFaces));
    EXPECT_LE(tlx::wiegand_pool().peak_threads(), tlx::kWiegandMaxThreads);
    EXPECT_EQ(tlx::wiegand_pool().refused(), 0);
    for (const CondAction& a : host.take()) EXPECT_EQ(a.u.param.p1, 2);
}

// ---- no code in the log ----------------------------------------------------

TEST_F(WiegandClient, CodeNeverReachesTheLog) {
    FakeWiegandBox ack(FakeWiegandBox::Mode::ack);
    REQUIRE_BOX(ack);
    FakeWiegandBox silent(FakeWiegandBox::Mode::silent);
    REQUIRE_BOX(silent);
    std::string down = FakeWiegandBox::unused_address();
    // Just kFront has a section and a rule. The other sends work from the address in their job and
    // fire nothing, so a single host action is expected.
    rules("[WIEGANDBOX]\ncount=1\n" + box_section(1, kFront, ack.addr(), "6") +
          "[TRIGGER]\ncount=1\n" + response_rule(0, kFront, 1, 1));
    const std::string code = "\x11\x22\x33\x44\x55\x66\x77\xC3\xDE\xAD\xBE\xEF\xCA\xFE\xBA\xBE";
    tlx_test::write_file("snap/p.jpg", "picture");
    LogCapture logs;
    // The three sends take the three ways out: answered, no answer, and no connection. Each logs
    // different lines, and none of them may show the code.
    tlx::wiegandbox_send_msg(job(kFront, ack.addr(), "6", 1, code, tlx_test::path("snap/p.jpg")));
    tlx::wiegandbox_send_msg(job(kBack, silent.addr(), "6", 1, code));
    if (!down.empty()) tlx::wiegandbox_send_msg(job("box-down", down, "6", 1, code));
    ASSERT_EQ(host.size(), 1u);
    ASSERT_TRUE(ack.wait_frames(1));
    // Confirms that the code really was sent; otherwise its absence from the log would prove
    // nothing.
    EXPECT_NE(ack.frames()[0].find(code.substr(7)), std::string::npos);  // the box has it
    // The raw bytes, several hex spellings and base64. Short fragments are listed too, so that a
    // partly printed code is also caught.
    const std::string forms[] = {
        code.substr(7), "C3 DE AD BE EF", "C3DEADBEEF",
        "c3deadbeef",   "DE AD BE EF",    "0xDE 0xAD",
        "DEADBEEF",     "deadbeef",       tlx::base64_encode(code),
        "EQIjRFVmd8Pe", "3q2+7w",
    };
    size_t n = 0;
    for (const std::string& line : logs.lines()) {
        ++n;
        for (const std::string& f : forms) EXPECT_EQ(line.find(f), std::string::npos) << line;
    }
    // Without enough captured lines the loop would pass having checked next to nothing.
    EXPECT_GT(n, 10u);
}

}  // namespace
