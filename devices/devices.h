// Device clients: the welcome-box clients (one WebSocket client thread per
// enabled box, greeting recognised faces with cards) and the viewing
// account the boxes use for the live picture, kept in the account store
// module HalvekACL.so.
#pragma once

#include <cstdint>
#include <string>

namespace tlx {

// ---- Welcome-box viewing account -------------------------------------------
constexpr const char* kViewingAccountName = "_welcomebox_";

// Creates or updates the viewing account with this password and grants it
// the live-view privilege. 0 when the account store is available (whatever
// the account operations answered), -1 when it is not.
int acl_init_welcome_account(const std::string& password);

// The password of the last open; empty before the first. Never logged.
std::string viewing_password();

// ---- Welcome boxes ---------------------------------------------------------
constexpr int kWelcomeBoxSlots = 32;
constexpr size_t kWelcomeQueueMax = 15;

struct WelcomeBoxConf {
    int32_t cam_idx = 0;
    bool enable = false;
    std::string addr;
    uint16_t port = 0;
    int32_t style_type = 0;
    std::string auth_code;  // never logged
};

struct WelcomeConf {
    int32_t httpd_port = 0;  // carried, not used by the client
    std::string client_name;
    WelcomeBoxConf boxes[kWelcomeBoxSlots];
};

struct WelcomeCardDetail {
    std::string face_img;  // Base64 of the picture
    std::string name;
    std::string group;
    int32_t bg_color_type = -1;  // -1: no card
    std::string text1;
    std::string text2;
    std::string welcome_text;
};

// Waits and intervals of the clients, in milliseconds. Tests shorten them.
struct WelcomeTimings {
    int connect_ms = 3000;  // connect and handshake, each
    int send_ms = 5000;     // each frame sent
    int answer_ms = 5000;   // a box's answer to a command
    int retry_ms = 3000;    // after a failed connect or set-up
    int disabled_ms = 1000;
    int wake_ms = 1000;   // longest wait for a greeting event
    int clock_ms = 1000;  // clock update
    int ping_ms = 15000;  // keep-alive ping
};
void set_welcome_timings(const WelcomeTimings& timings);
WelcomeTimings welcome_timings();

// Restarts the clients when a compared field of an entry changed (and
// after a stop); the client name is taken in every case. Returns 0.
int welcomebox_start(const WelcomeConf& conf);
// Stops and joins every client; the next start starts them again. Returns 0.
int welcomebox_stop();
// Queues a greeting for every enabled box of cam_idx (15 at most per box, the
// oldest dropped). Only appends under the welcome lock: safe on the writer.
int welcomebox_send_event(const std::string& face_uuid, int32_t age, int32_t gender,
                          const std::string& snapshot_path, int32_t cam_idx, int32_t duration,
                          int32_t time);
WelcomeCardDetail welcomebox_get_detail(const std::string& face_uuid, int32_t age, int32_t gender,
                                        const std::string& snapshot_path, int32_t cam_idx);

}  // namespace tlx
