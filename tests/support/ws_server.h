// A WebSocket server for tests: Beast on 127.0.0.1 with a port the system
// picks. It records every text message and ping it receives, and answers
// each text message as its responder says: with a text (JSON or not), not
// at all, by closing the connection, or with a text after which it no
// longer reads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tlx_test {

class WsTestServer {
  public:
    struct Frame {
        int conn = 0;  // 1 for the first accepted connection
        bool ping = false;
        std::string text;  // the message, or the ping's payload
    };
    struct Reply {
        enum Kind { text, none, close, stall } kind = text;
        std::string body = "{\"error\":0}";
    };
    using Responder = std::function<Reply(int conn, const std::string& message)>;

    // recv_buffer, when not 0, bounds the accepted sockets' receive buffer,
    // so a connection that stops reading fills up after little data.
    explicit WsTestServer(int recv_buffer = 0);
    ~WsTestServer();  // closes every connection and joins the threads
    WsTestServer(const WsTestServer&) = delete;
    WsTestServer& operator=(const WsTestServer&) = delete;

    int port() const { return port_; }
    // Default: {"error":0} to every message.
    void set_responder(Responder responder);
    std::vector<Frame> frames();
    // Text messages whose "command" member is name, in arrival order.
    std::vector<Frame> commands(const std::string& name);
    int connections();  // completed handshakes
    void clear();
    // Polls until cond holds on the frames so far (10 ms steps).
    bool wait_for(const std::function<bool(const std::vector<Frame>&)>& cond,
                  int timeout_ms = 15000);
    bool wait_commands(const std::string& name, size_t count, int timeout_ms = 15000);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace tlx_test
