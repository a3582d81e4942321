// The signage client: for each enabled signage slot a thread keeps a frame
// connection to the player that serves the slot's camera, sends one JSON text
// per face event, a keep-alive every 10 s, and logs what the player answers.
// The configuration loader starts it through engine().hooks.start_signage,
// close stops it, and the writer hands it the engine's own faces through
// FaceConsumers::signage.
#pragma once

#include <cstdint>
#include <string>

namespace tlx {

constexpr int kSignageSlots = 32;
// Events kept per slot while they wait; a new one drops the oldest.
constexpr size_t kSignageQueueMax = 2;
// The group of a face that has none: its event carries no "member".
constexpr int32_t kSignageNoMember = 65535;

struct SignageConf {
    int32_t index = 0;  // the slot, which is also the camera it serves
    bool enable = false;
    std::string addr;  // host name or IPv4 address
    uint16_t port = 0;
};

struct SignageEvent {
    int32_t age = 0;
    int32_t gender = 0;  // 1 for a face of gender code 1, otherwise 0
    int32_t member = kSignageNoMember;
};

// The text sent for an event: {"age":%d, "gender":%d} when member is
// 65535, otherwise {"age":%d, "gender":%d, "member":%d}.
std::string signage_event_text(const SignageEvent& ev);

// Compares entries with the running configuration: unchanged keeps the
// clients, otherwise stops them and starts one thread per enabled slot.
// After a stop the next start always starts again. Returns 0.
int signage_start(const SignageConf entries[kSignageSlots]);
// Stops every client thread and clears the queues; events are refused until
// the next start. Returns within the connect time-out at worst, at once when
// no thread is connecting (a connection in use is shut down). Returns 0.
int signage_stop();
// Queues an event for every enabled slot serving cam_idx; 0, or -1 (logged)
// when cam_idx is negative or the client is stopped. Never blocks on the
// network.
int signage_send_event(int32_t cam_idx, int32_t age, int32_t gender, int32_t member);

// Every timing of the client in milliseconds. Taken by the next start that
// starts threads; tests shorten them.
struct SignageTimings {
    int connect_ms = 3000;
    int retry_ms = 1000;       // wait after a failed connect or a lost connection
    int disabled_ms = 1000;    // wait of a disabled slot
    int keepalive_ms = 10000;  // between keep-alive pings
    int recv_ms = 200;         // each wait for the player's frames
};
void set_signage_timings(const SignageTimings& t);

}  // namespace tlx
