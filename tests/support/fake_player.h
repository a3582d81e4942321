// A signage player for tests, on 127.0.0.1: it reads the frames the signage
// client sends from their byte layout (raw_frame and raw_header of
// fake_master.h for what it sends back) and serves one connection at a time.
// It can answer with raw bytes, drop the connection, or stop reading so the
// client's sends back up. Every loop is bounded by its stop flag and short
// polls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/fake_master.h"

namespace tlx_test {

class FakePlayer {
  public:
    // port 0 picks a free one; a given port is bound with SO_REUSEADDR, so a
    // test can bring a player up on a port chosen earlier. rcvbuf > 0 sets a
    // small receive buffer on the connections.
    explicit FakePlayer(int port = 0, int rcvbuf = 0);
    ~FakePlayer();
    FakePlayer(const FakePlayer&) = delete;
    FakePlayer& operator=(const FakePlayer&) = delete;

    int port() const { return port_; }

    // While set, nothing more is read from the connection.
    std::atomic<bool> stop_reading{false};

    // Queued for the current (or next) connection, sent whole.
    void send_raw(const std::string& bytes);
    // Closes the current connection.
    void drop();

    // Payloads of the text frames received, byte for byte, in order.
    std::vector<std::string> texts();
    int pings() const { return pings_.load(); }
    int connections() const { return connections_.load(); }
    // Connections that have ended (closed by either side).
    int closed() const { return closed_.load(); }

  private:
    void accept_loop();
    void serve(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> drop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::string outgoing_;
    std::vector<std::string> texts_;
    std::atomic<int> pings_{0}, connections_{0}, closed_{0};
};

// Binds a loopback port and frees it again: a port no player listens on yet.
int unused_port();

}  // namespace tlx_test
