// The signage client against a fake player on loopback: the event texts byte
// for byte, gender and member, the slot-to-camera binding, the queue of two
// while the player is offline, the logged answers, connections that fail or
// are rejected and come back, keep-alives, a player that stops reading, and
// restarts (unchanged, after a stop, and through the engine's close and
// reopen).
#include "devices/signage/signage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "../records/face/face_fixture.h"
#include "core/config/config.h"
#include "core/engine/engine.h"
#include "core/util/util.h"
#include "support/fake_player.h"
#include "support/support.h"
#include "tallyra.h"

using tlx_test::FakePlayer;
using tlx_test::LogCapture;
using tlx_test::raw_frame;
using tlx_test::raw_header;
using tlx_test::wait_until;

namespace {

struct Entries {
    tlx::SignageConf e[tlx::kSignageSlots];
    Entries() {
        for (int i = 0; i < tlx::kSignageSlots; ++i) e[i].index = i;
    }
    Entries& on(int slot, int port) {
        e[slot].enable = true;
        e[slot].addr = "127.0.0.1";
        e[slot].port = static_cast<uint16_t>(port);
        return *this;
    }
};

class Signage : public ::testing::Test {
  protected:
    void SetUp() override {
        tlx::SignageTimings t;
        t.connect_ms = 1000;
        t.retry_ms = 50;
        t.disabled_ms = 50;
        t.keepalive_ms = 60000;
        t.recv_ms = 20;
        tlx::set_signage_timings(t);
    }
    void TearDown() override { tlx::signage_stop(); }

    // Starts slot 0 (camera 0) on the player and waits for its connection.
    void connect(FakePlayer& player, int expected_connections = 1) {
        ASSERT_EQ(tlx::signage_start(Entries().on(0, player.port()).e), 0);
        ASSERT_TRUE(wait_until([&] { return player.connections() == expected_connections; }));
    }
    // Sends one event and waits until the player has it.
    std::string deliver(FakePlayer& player, int cam, int age, int gender, int member) {
        size_t before = player.texts().size();
        EXPECT_EQ(tlx::signage_send_event(cam, age, gender, member), 0);
        if (!wait_until([&] { return player.texts().size() > before; }, 10000)) return "";
        return player.texts().back();
    }
};

TEST_F(Signage, EventTextsByteForByte) {
    FakePlayer player;
    connect(player);
    struct Case {
        int age, gender, member;
        const char* text;
    } cases[] = {
        {30, 1, 65535, "{\"age\":30, \"gender\":1}"},
        {30, 2, 65535, "{\"age\":30, \"gender\":0}"},
        {41, 0, 12, "{\"age\":41, \"gender\":0, \"member\":12}"},
        {7, 1, 0, "{\"age\":7, \"gender\":1, \"member\":0}"},
        {-1, 3, 10000, "{\"age\":-1, \"gender\":0, \"member\":10000}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(deliver(player, 0, c.age, c.gender, c.member), c.text);
    }
}

TEST_F(Signage, EachSlotServesItsOwnCamera) {
    FakePlayer cam0, cam2;
    LogCapture logs;
    ASSERT_EQ(tlx::signage_start(Entries().on(0, cam0.port()).on(2, cam2.port()).e), 0);
    ASSERT_TRUE(wait_until([&] { return cam0.connections() == 1 && cam2.connections() == 1; }));
    EXPECT_EQ(deliver(cam2, 2, 50, 1, 65535), "{\"age\":50, \"gender\":1}");
    EXPECT_EQ(deliver(cam0, 0, 20, 2, 65535), "{\"age\":20, \"gender\":0}");
    // Camera 1 has no player: the event is logged and goes nowhere.
    EXPECT_EQ(tlx::signage_send_event(1, 60, 1, 65535), 0);
    EXPECT_EQ(tlx::signage_send_event(-1, 60, 1, 65535), -1);
    EXPECT_TRUE(logs.contains("signage_send_event: Invalid cam_idx(-1)"));
    EXPECT_TRUE(logs.contains("signage_send_event: signage obj cam_idx(1) age(60) gender(1)"));
    EXPECT_EQ(deliver(cam0, 0, 21, 1, 65535), "{\"age\":21, \"gender\":1}");
    EXPECT_EQ(cam0.texts().size(), 2u);
    EXPECT_EQ(cam2.texts().size(), 1u);
}

TEST_F(Signage, ThreeEventsWhileOfflineKeepTheNewestTwo) {
    int port = tlx_test::unused_port();
    LogCapture logs;
    ASSERT_EQ(tlx::signage_start(Entries().on(0, port).e), 0);
    std::string fail =
        "signage_run: Connect to signage(127.0.0.1:" + std::to_string(port) + ")...fail";
    ASSERT_TRUE(wait_until([&] { return logs.contains(fail); }));
    for (int age = 1; age <= 3; ++age) ASSERT_EQ(tlx::signage_send_event(0, age, 1, 65535), 0);

    FakePlayer player(port);
    ASSERT_TRUE(wait_until([&] { return player.texts().size() >= 2; }));
    EXPECT_EQ(deliver(player, 0, 4, 1, 65535), "{\"age\":4, \"gender\":1}");
    std::vector<std::string> expected = {"{\"age\":2, \"gender\":1}", "{\"age\":3, \"gender\":1}",
                                         "{\"age\":4, \"gender\":1}"};
    EXPECT_EQ(player.texts(), expected);
    EXPECT_TRUE(logs.contains("signage_run: Connect to signage(127.0.0.1:" + std::to_string(port) +
                              ")...success"));
}

TEST_F(Signage, AnswersAreLoggedAndJoinGroupReadOut) {
    FakePlayer player;
    LogCapture logs;
    connect(player);
    const char* answers[] = {
        "{\"join_group_id\":\"12\",\"name\":\"x\"}",
        "{\"join_group_id\":7}",
        "{\"other\":1}",
        "{\"join_group_id\":null,\"name\":\"n\"}",
        "{\"join_group_id\":[1],\"name\":\"a\"}",
        "not json",
    };
    for (const char* a : answers) player.send_raw(raw_frame(1, a));
    // A text that ends in NUL (as a master writes it) and a binary frame,
    // then pings and pongs, which carry no text.
    player.send_raw(raw_frame(1, std::string("{\"join_group_id\":\"5x\",\"name\":\"z\"}") + '\0'));
    player.send_raw(raw_header(9, 0) + raw_header(10, 0));
    player.send_raw(raw_frame(2, "{\"join_group_id\":3,\"name\":\"b\"}"));
    ASSERT_TRUE(wait_until([&] { return logs.contains("signage_run: Name: b Group: 3"); }));

    for (const char* a : answers) EXPECT_TRUE(logs.contains(std::string("signage_run: ") + a)) << a;
    EXPECT_TRUE(logs.contains("signage_run: {\"join_group_id\":\"5x\",\"name\":\"z\"}"));
    std::vector<std::string> named;
    for (const std::string& l : logs.lines()) {
        if (l.rfind("signage_run: Name:", 0) == 0) named.push_back(l);
    }
    std::vector<std::string> expected = {
        "signage_run: Name: x Group: 12", "signage_run: Name:  Group: 7",
        "signage_run: Name: z Group: 5", "signage_run: Name: b Group: 3"};
    EXPECT_EQ(named, expected);
    EXPECT_FALSE(logs.contains_prefix("signage_run: signage(127.0.0.1"));  // no network error
    EXPECT_EQ(player.connections(), 1);
}

// A rejected frame (opcode 3) and a player that closes both end the
// connection; the client comes back and sends on the new one.
TEST_F(Signage, LostConnectionsReconnect) {
    FakePlayer player;
    LogCapture logs;
    connect(player);
    std::string error =
        "signage_run: signage(127.0.0.1:" + std::to_string(player.port()) + ") network error";

    player.send_raw(raw_header(3, 0));
    ASSERT_TRUE(wait_until([&] { return player.connections() == 2; }));
    EXPECT_TRUE(logs.contains("frame_recv: Unknown opcode(3)"));
    EXPECT_EQ(logs.count(error), 1u);
    EXPECT_EQ(deliver(player, 0, 33, 1, 65535), "{\"age\":33, \"gender\":1}");

    player.drop();
    ASSERT_TRUE(wait_until([&] { return player.connections() == 3; }));
    EXPECT_EQ(logs.count(error), 2u);
    EXPECT_EQ(deliver(player, 0, 34, 1, 65535), "{\"age\":34, \"gender\":1}");
}

TEST_F(Signage, KeepAliveIsAnEmptyPing) {
    tlx::SignageTimings t;
    t.retry_ms = 50;
    t.recv_ms = 20;
    t.keepalive_ms = 100;
    tlx::set_signage_timings(t);
    FakePlayer player;
    connect(player);
    ASSERT_TRUE(wait_until([&] { return player.pings() >= 3; }));
    EXPECT_TRUE(player.texts().empty());
    EXPECT_EQ(player.connections(), 1);
}

// The player keeps the connection but reads nothing: once its buffer is full
// the client's sends wait for room (up to their own 10-second bound). The
// kernel keeps taking small writes for a long time (the send buffer grows),
// so the pump ends when no send has completed for 300 ms or after 2 s; the
// stop must return promptly either way. The half-sent frame below is the
// case that always blocks.
TEST_F(Signage, StopReturnsWhileAPlayerStopsReading) {
    // No wait for the player's frames between events, so the sends fill the
    // buffers quickly.
    tlx::SignageTimings t;
    t.retry_ms = 50;
    t.recv_ms = 0;
    tlx::set_signage_timings(t);
    FakePlayer player(0, 4096);
    connect(player);
    player.stop_reading = true;
    std::atomic<int> sent{0};
    tlx::set_log_capture([&](const std::string& line) {
        if (line.rfind("signage_run: send event", 0) == 0) ++sent;
    });
    int last = -1;
    int64_t start = tlx::tick_ms(), last_change = start;
    while (tlx::tick_ms() - last_change <= 300 && tlx::tick_ms() - start < 2000) {
        for (int k = 0; k < 200; ++k) tlx::signage_send_event(0, 30, 1, 65535);
        int now = sent.load();
        if (now != last) {
            last = now;
            last_change = tlx::tick_ms();
        }
    }
    int64_t t0 = tlx::tick_ms();
    EXPECT_EQ(tlx::signage_stop(), 0);
    int64_t took = tlx::tick_ms() - t0;
    tlx::set_log_capture({});
    EXPECT_LT(took, 5000) << "stop waited for the blocked send";
    EXPECT_EQ(tlx::signage_send_event(0, 30, 1, 65535), -1);
}

// The player announces a frame and never sends its payload: the client waits
// for the rest (up to 10 s once a header has come). A stop ends that wait at
// once too.
TEST_F(Signage, StopReturnsWhileAFrameIsHalfSent) {
    FakePlayer player;
    LogCapture logs;
    connect(player);
    player.send_raw(raw_header(1, 100) + "{\"join");
    // Time for the client's next receive (every 20 ms) to take the header.
    tlx::sleep_ms(300);
    int64_t t0 = tlx::tick_ms();
    EXPECT_EQ(tlx::signage_stop(), 0);
    EXPECT_LT(tlx::tick_ms() - t0, 5000) << "stop waited for the rest of the frame";
    EXPECT_TRUE(logs.contains("signage_run: signage_idx(0) exit"));
    EXPECT_FALSE(logs.contains_prefix("signage_run: signage(127.0.0.1"));  // no network error
}

TEST_F(Signage, UnchangedStartKeepsTheClientAndAStartAfterStopSendsAgain) {
    FakePlayer player;
    LogCapture logs;
    connect(player);
    EXPECT_EQ(deliver(player, 0, 30, 1, 65535), "{\"age\":30, \"gender\":1}");

    ASSERT_EQ(tlx::signage_start(Entries().on(0, player.port()).e), 0);
    EXPECT_TRUE(logs.contains("signage_start: conf not changed"));
    EXPECT_EQ(deliver(player, 0, 31, 1, 65535), "{\"age\":31, \"gender\":1}");
    EXPECT_EQ(player.connections(), 1);

    ASSERT_EQ(tlx::signage_stop(), 0);
    EXPECT_TRUE(logs.contains("signage_run: signage_idx(0) exit"));
    EXPECT_EQ(tlx::signage_send_event(0, 32, 1, 65535), -1);
    EXPECT_TRUE(logs.contains("signage_send_event: signage action stopped"));

    logs.clear();
    connect(player, 2);
    EXPECT_TRUE(logs.contains("signage_start: conf changed"));
    EXPECT_EQ(deliver(player, 0, 33, 1, 65535), "{\"age\":33, \"gender\":1}");
}

TEST_F(Signage, PortsOutsideTcpRangeStartNothing) {
    LogCapture logs;
    tlx::Config cfg;
    cfg.signage[4].enable = 1;
    cfg.signage[4].addr = "127.0.0.1";
    cfg.signage[4].port = 65536 + 80;
    ASSERT_TRUE(tlx::engine().hooks.start_signage);
    tlx::engine().hooks.start_signage(cfg);
    EXPECT_TRUE(logs.contains("signage_start: signage(4) port(65616) out of range, not started"));
    EXPECT_FALSE(logs.contains_prefix("signage_run: signage_idx(4) start"));
}

// Through the engine: the configuration loader starts the client at open,
// close stops it, and a reopen with the same retail.ini starts it again.
TEST_F(Signage, FacesReachThePlayerAgainAfterCloseAndReopen) {
    FakePlayer player;
    tlx_test::write_file(
        "retail.ini",
        std::string("[GENERAL]\ndevice_id = ") + face_test::kLocal +
            "\nsave_unknown = 1\n[SIGNAGE-01]\nenable = 1\naddr = 127.0.0.1\nport = " +
            std::to_string(player.port()) + "\n");
    const char* db = face_test::db_path().c_str();
    auto face_to_player = [&](const char* uuid, int group, int age, int gender) {
        size_t before = player.texts().size();
        FaceRecordA r =
            face_test::face(uuid, group, TLX_FACE_PLACE_IN, 0, age, gender, face_test::from_now(0));
        EXPECT_EQ(tlx_face_record_updateA(&r), 0);
        EXPECT_TRUE(wait_until([&] { return player.texts().size() > before; }));
        return player.texts().empty() ? std::string() : player.texts().back();
    };

    ASSERT_EQ(tlx_open_dbU8(db), 0);
    ASSERT_TRUE(wait_until([&] { return player.connections() == 1; }));
    EXPECT_EQ(face_to_player("11111111-0000-0000-0000-000000000001", 65535, 30, 1),
              "{\"age\":30, \"gender\":1}");
    ASSERT_EQ(tlx_close_db(), 0);
    EXPECT_EQ(tlx::signage_send_event(0, 30, 1, 65535), -1);

    ASSERT_EQ(tlx_open_dbU8(db), 0);
    ASSERT_TRUE(wait_until([&] { return player.connections() == 2; }));
    EXPECT_EQ(face_to_player("11111111-0000-0000-0000-000000000002", 12, 41, 2),
              "{\"age\":41, \"gender\":0, \"member\":12}");
    ASSERT_EQ(tlx_close_db(), 0);
}

}  // namespace
