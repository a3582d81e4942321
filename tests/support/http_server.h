// A small HTTP/1.1 server on loopback for tests that post to a web peer. It
// records every request as it arrived (raw bytes and parsed parts) and
// answers, stalls or hangs up as told. Every loop in it is bounded: it stops
// by itself when the test ends, and a stalled exchange ends after a limit.
#pragma once

#include <json/json.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tlx_test {

struct RecordedRequest {
    std::string raw;  // request line, headers and body as received
    std::string method;
    std::string target;                          // path and query as sent
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
};

// A JSON text a peer received (a form field, a body); a failure to parse is
// a test failure.
Json::Value parse_json(const std::string& text);

// "a=1&b=%26" split in order, names and values decoded (%XX and '+').
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body);
std::string url_decode(const std::string& text);

class HttpTestServer {
  public:
    enum class Mode {
        reply,    // answer with the set status and body
        stall,    // read the request, then answer nothing until released or the stall limit
        hang_up,  // close the connection as soon as it is accepted, reading nothing
    };

    HttpTestServer();  // listening on 127.0.0.1, an ephemeral port
    ~HttpTestServer();
    HttpTestServer(const HttpTestServer&) = delete;
    HttpTestServer& operator=(const HttpTestServer&) = delete;

    int port() const { return port_; }
    std::string url(const std::string& path) const;

    void set_mode(Mode mode);
    void set_reply(int status, const std::string& body);
    // Longest time a stalled exchange is held (default 10 s).
    void set_stall_limit_ms(int ms);
    // Ends every stall now (they close without an answer).
    void release_stalls();

    std::vector<RecordedRequest> requests();
    size_t request_count();
    // True when at least n requests have been recorded within the time.
    bool wait_requests(size_t n, int timeout_ms = 10000);
    // Connections accepted so far (also those hung up on).
    size_t connection_count();

    // Stops accepting, ends open exchanges and joins every thread; the port
    // then refuses connections.
    void stop();

  private:
    void accept_loop();
    void serve(int fd);
    bool stopping() const { return stop_.load(); }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    std::mutex mu_;
    std::condition_variable cv_;
    struct Exchange {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Exchange> conns_;
    std::vector<RecordedRequest> requests_;
    size_t connections_ = 0;
    Mode mode_ = Mode::reply;
    int status_ = 200;
    std::string reply_body_ = "ok";
    int stall_limit_ms_ = 10000;
    uint64_t stall_generation_ = 0;
};

}  // namespace tlx_test
