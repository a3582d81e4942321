// A master for tests, on 127.0.0.1: it speaks the sync frames from their
// byte layout (not through the engine's transport) and serves one connection
// at a time. Knobs make it refuse logins or objects, stall, cut the
// connection, answer late or send raw bytes (oversized or invalid frames).
// Every loop is bounded by its stop flag and short polls.
#pragma once

#include <json/json.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tlx_test {

// One frame written byte by byte: opcode, little-endian length, payload.
std::string raw_frame(uint8_t opcode, const std::string& payload);
std::string raw_header(uint8_t opcode, uint32_t length);

// A listening socket on 127.0.0.1 (SO_REUSEADDR, backlog 5); port 0 picks a
// free one, written to bound. rcvbuf > 0 gives accepted sockets that receive
// buffer and a small segment size. Raises std::runtime_error on failure.
int listen_loopback(int port, int* bound, int rcvbuf = 0);
// A loopback port that was free a moment ago, for a server in another process.
int free_loopback_port();

class FakeMaster {
  public:
    // port 0 picks a free one; a given port is bound with SO_REUSEADDR, so a
    // test can bring a master back on the port of one it destroyed.
    explicit FakeMaster(int port = 0);
    ~FakeMaster();
    FakeMaster(const FakeMaster&) = delete;
    FakeMaster& operator=(const FakeMaster&) = delete;

    int port() const { return port_; }

    // The next n logins are refused with error 1.
    std::atomic<int> refuse_logins{0};
    // get_time answers this time (seconds UTC).
    std::atomic<int64_t> master_time{1700000000};
    // get_time answers {"err_msg":"ok","error":0} without utc_timestamp.
    std::atomic<bool> omit_time{false};
    // Requests are read but never answered.
    std::atomic<bool> stall{false};
    // The connection is closed instead of answering the next request.
    std::atomic<bool> cut_next{false};
    // Delay before every reply to an insert_record, in milliseconds.
    std::atomic<int> insert_delay_ms{0};
    // Called for every received object: false answers it with error 1.
    void set_object_filter(std::function<bool(const Json::Value& object)> accept);
    // Sent instead of the next reply to an insert_record (then the
    // connection stays open).
    void inject_raw(const std::string& bytes);

    // Every object received, accepted or not, in arrival order (compact text).
    std::vector<std::string> received();
    // Objects answered with error 0, in order.
    std::vector<std::string> acknowledged();
    size_t acknowledged_count() const { return acknowledged_count_.load(); }
    int logins() const { return logins_.load(); }
    int connections() const { return connections_.load(); }
    int get_times() const { return get_times_.load(); }
    int pings() const { return pings_.load(); }
    // The raw payload of every login request.
    std::vector<std::string> login_texts();

  private:
    void accept_loop();
    void serve(int fd);
    bool read_frame(int fd, uint8_t& op, std::string& payload);
    void reply(int fd, const std::string& json);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::function<bool(const Json::Value&)> accept_;
    std::string inject_;
    std::vector<std::string> received_, acknowledged_, login_texts_;
    std::atomic<size_t> acknowledged_count_{0};
    std::atomic<int> logins_{0}, connections_{0}, get_times_{0}, pings_{0};
};

}  // namespace tlx_test
