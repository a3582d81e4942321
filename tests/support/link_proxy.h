// A TCP relay on 127.0.0.1 for tests: every connection made to it is joined
// to a new connection to the target port, and every link is cut at a random
// moment within cut_ms of its start (0: never), as a flaky network would.
// One thread, bounded polls, ends with the object.
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

namespace tlx_test {

class LinkProxy {
  public:
    LinkProxy(int target_port, int cut_ms, uint64_t seed = 1);
    ~LinkProxy();
    LinkProxy(const LinkProxy&) = delete;
    LinkProxy& operator=(const LinkProxy&) = delete;

    int port() const { return port_; }
    int links() const { return links_.load(); }  // connections relayed so far
    int cuts() const { return cuts_.load(); }    // links cut by the proxy

  private:
    void loop();

    int listen_fd_ = -1;
    int port_ = 0;
    int target_port_;
    int cut_ms_;
    uint64_t rng_;
    std::atomic<bool> stop_{false};
    std::atomic<int> links_{0}, cuts_{0};
    std::thread thread_;
};

}  // namespace tlx_test
