// What the welcome-box tests share: short client timings, reading a
// received command, and a box that holds its answer to each card.
#pragma once

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "core/util/util.h"
#include "devices/devices.h"
#include "support/ws_server.h"

namespace welcome_test {

// Short waits; the clock and the ping only where a test asks for them.
inline tlx::WelcomeTimings quick() {
    tlx::WelcomeTimings t;
    t.connect_ms = 2000;
    t.send_ms = 2000;
    t.answer_ms = 500;
    t.retry_ms = 100;
    t.disabled_ms = 50;
    t.wake_ms = 50;
    t.clock_ms = 60000;
    t.ping_ms = 60000;
    return t;
}

inline Json::Value parsed(const std::string& text) {
    Json::Value v;
    EXPECT_TRUE(tlx::json_parse(text, &v)) << text;
    return v;
}

// Answers every command, but each show_card only once release is set (at
// most 30 s), so greetings queue up behind the first card.
inline tlx_test::WsTestServer::Responder hold_cards(std::atomic<bool>& release) {
    return [&release](int, const std::string& text) {
        if (parsed(text)["command"] == "show_card")
            for (int i = 0; i < 3000 && !release; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return tlx_test::WsTestServer::Reply();
    };
}

}  // namespace welcome_test
