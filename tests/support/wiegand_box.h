// A fake Wiegand box for tests: listens on port 4005 of a loopback address
// 127.a.b.c of its own (so tests running side by side never meet), reads
// each request frame whole and answers as its mode says. Every connection
// is served on a thread of its own, in loops bounded in time, and the box
// stops by itself when destroyed.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tlx_test {

class FakeWiegandBox {
  public:
    enum class Mode {
        ack,     // answers F0 55 55 AA AA 04 ...
        refuse,  // answers F0 55 55 AA AA 05 ...
        silent,  // reads the request and never answers
        hold,    // reads the request and answers ack once released
        reply,   // answers the bytes of set_reply, then closes
    };

    // Listens on addr:port; an empty addr picks a free random 127.a.b.c.
    explicit FakeWiegandBox(Mode mode = Mode::ack, const std::string& addr = "", int port = 4005);
    ~FakeWiegandBox();
    FakeWiegandBox(const FakeWiegandBox&) = delete;
    FakeWiegandBox& operator=(const FakeWiegandBox&) = delete;

    // False when no loopback address could be bound; why() says why, for
    // the test's skip message.
    bool listening() const { return fd_ >= 0; }
    const std::string& why() const { return why_; }
    const std::string& addr() const { return addr_; }

    void set_mode(Mode mode);
    void set_reply(const std::string& bytes);
    // Lets every held connection (and later ones) answer.
    void release();

    // The request frames received whole, in order of arrival.
    std::vector<std::string> frames();
    size_t frame_count();
    bool wait_frames(size_t n, int timeout_ms = 10000);
    size_t answered();       // answers sent
    int peak_connections();  // connections open at the same time
    size_t connections();    // accepted so far

    // A random 127.a.b.c on which nothing listens at port 4005: a box that
    // refuses connections.
    static std::string unused_address(int port = 4005);

  private:
    void accept_loop();
    void serve(int fd);

    int fd_ = -1;
    std::string addr_;
    std::string why_;
    std::mutex mu_;
    std::condition_variable cv_;
    Mode mode_;
    std::string reply_;
    bool released_ = false;
    std::vector<std::string> frames_;
    size_t answered_ = 0;
    size_t accepted_ = 0;
    int open_ = 0;
    int peak_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace tlx_test
