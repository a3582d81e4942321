// The WebSocket client over Boost.Beast. Each connection owns an io_context
// that only the calling thread runs, inside libws_send and libws_recv, for
// at most the time each allows. A read is kept outstanding from the
// handshake on, so control frames (pings, close) are handled while the
// caller is busy elsewhere, and arriving messages wait in a small inbox.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <deque>
#include <memory>

#include "core/util/util.h"

namespace tlx {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using error_code = beast::error_code;

constexpr size_t kInboxMax = 64;        // a peer that floods loses its oldest messages
constexpr int kSliceMs = 50;            // how often a wait looks at the abort flag
constexpr int kCloseHandshakeMs = 500;  // how long a close waits for the peer's close frame

// What one operation's handler reports. Shared with the handler, so one
// that runs late (after its caller gave up) writes into live memory.
struct OpState {
    bool done = false;
    error_code ec;
};
using OpStatePtr = std::shared_ptr<OpState>;

OpStatePtr new_op() {
    return std::make_shared<OpState>();
}

struct Target {
    std::string host;
    int port = 0;
    std::string path;
};

bool parse_url(const std::string& url, Target* t) {
    const std::string scheme = "ws://";
    if (url.compare(0, scheme.size(), scheme) != 0) return false;
    std::string rest = url.substr(scheme.size());
    size_t slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    t->path = slash == std::string::npos ? "/" : rest.substr(slash);
    size_t colon = authority.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    t->host = authority.substr(0, colon);
    std::string port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    t->port = std::stoi(port);
    return t->port > 0 && t->port <= 65535;
}

}  // namespace

struct WsConnection {
    asio::io_context ioc;
    websocket::stream<beast::tcp_stream> ws{ioc};
    WsOptions options;
    beast::flat_buffer buffer;
    std::deque<WsMessage> inbox;
    bool reading = false;
    bool failed = false;

    bool aborted() const { return options.abort != nullptr && options.abort->load(); }

    // Runs handlers until done() holds, the time is up or the abort flag is
    // set; true when done() holds.
    template <typename Done>
    bool run_until(Done done, int ms) {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(ms, 0));
        while (!done() && !aborted()) {
            auto now = std::chrono::steady_clock::now();
            if (now >= end) break;
            auto slice = std::min<std::chrono::steady_clock::duration>(
                end - now, std::chrono::milliseconds(kSliceMs));
            if (ioc.stopped()) ioc.restart();
            ioc.run_one_for(slice);
            if (ioc.stopped() && !done()) {
                // Nothing left to run: no handler will ever set done.
                ioc.restart();
                if (ioc.poll_one() == 0) break;
            }
        }
        return done();
    }

    bool run_op(const OpStatePtr& op, int ms) {
        return run_until([&] { return op->done; }, ms);
    }

    // Ends the connection without a close handshake; outstanding handlers
    // then complete with an error the next time the loop runs.
    void drop() {
        failed = true;
        error_code ignored;
        beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
        beast::get_lowest_layer(ws).close();
    }

    void start_read() {
        if (reading || failed) return;
        reading = true;
        ws.async_read(buffer, [this](error_code ec, size_t) {
            reading = false;
            if (ec) {
                failed = true;
                return;
            }
            WsMessage m;
            m.type = ws.got_text() ? kWsText : kWsBinary;
            m.data = beast::buffers_to_string(buffer.data());
            buffer.consume(buffer.size());
            inbox.push_back(std::move(m));
            while (inbox.size() > kInboxMax) inbox.pop_front();
            start_read();
        });
    }
};

WsConnection* libws_connect(const std::string& url, const WsOptions& options) {
    Target target;
    if (!parse_url(url, &target)) return nullptr;
    char address[64] = {0};
    if (resolve_host(target.host.c_str(), address, sizeof address) == 0) return nullptr;
    auto conn = std::make_unique<WsConnection>();
    conn->options = options;
    try {
        tcp::endpoint endpoint(asio::ip::make_address_v4(address),
                               static_cast<unsigned short>(target.port));
        auto& stream = beast::get_lowest_layer(conn->ws);

        OpStatePtr op = new_op();
        stream.expires_after(std::chrono::milliseconds(options.connect_ms));
        stream.async_connect(endpoint, [op](error_code ec) {
            op->ec = ec;
            op->done = true;
        });
        if (!conn->run_op(op, options.connect_ms + kSliceMs) || op->ec) return nullptr;

        op = new_op();
        stream.expires_after(std::chrono::milliseconds(options.connect_ms));
        std::string host = target.host + ":" + std::to_string(target.port);
        conn->ws.async_handshake(host, target.path, [op](error_code ec) {
            op->ec = ec;
            op->done = true;
        });
        if (!conn->run_op(op, options.connect_ms + kSliceMs) || op->ec) return nullptr;
        // From here on the sends bound themselves; the outstanding read
        // waits as long as the connection lives.
        stream.expires_never();
        conn->ws.read_message_max(kWsMessageMax);
        conn->ws.auto_fragment(false);
        conn->start_read();
        return conn.release();
    } catch (const std::exception& ex) {
        log("libws_connect: %s", ex.what());
        return nullptr;
    }
}

int libws_send(WsConnection* conn, const WsMessage& message) {
    if (conn == nullptr || conn->failed) return -1;
    OpStatePtr op = new_op();
    // The written bytes must outlive a write its caller gave up on.
    auto data = std::make_shared<std::string>(message.data);
    try {
        if (message.type == kWsPing) {
            if (data->size() > websocket::ping_data::max_size_n) return -1;
            conn->ws.async_ping(websocket::ping_data(data->data(), data->size()),
                                [op](error_code ec) {
                                    op->ec = ec;
                                    op->done = true;
                                });
        } else {
            conn->ws.text(message.type == kWsText);
            conn->ws.async_write(asio::buffer(*data), [op, data](error_code ec, size_t) {
                op->ec = ec;
                op->done = true;
            });
        }
        if (!conn->run_op(op, conn->options.send_ms)) {
            // The peer does not take the data: the connection cannot be
            // used again.
            conn->drop();
            return -1;
        }
    } catch (const std::exception& ex) {
        log("libws_send: %s", ex.what());
        conn->drop();
        return -1;
    }
    if (op->ec) {
        conn->drop();
        return -1;
    }
    return 0;
}

int libws_recv(WsConnection* conn, int timeout_ms, WsMessage* out) {
    if (conn == nullptr || out == nullptr) return -1;
    auto take = [&] {
        *out = std::move(conn->inbox.front());
        conn->inbox.pop_front();
        return 0;
    };
    if (!conn->inbox.empty()) return take();
    if (conn->failed) return -1;
    // The read handler fills the inbox or sets failed; either ends the wait.
    conn->run_until([conn] { return !conn->inbox.empty() || conn->failed; }, timeout_ms);
    if (!conn->inbox.empty()) return take();
    return conn->failed ? -1 : 1;
}

void libws_close(WsConnection* conn) {
    if (conn == nullptr) return;
    try {
        if (!conn->failed) {
            OpStatePtr op = new_op();
            conn->ws.async_close(websocket::close_code::normal,
                                 [op](error_code) { op->done = true; });
            conn->run_op(op, kCloseHandshakeMs);
        }
        conn->drop();
        // Lets the outstanding handlers see the closed socket before the
        // objects they refer to go away.
        conn->run_until([] { return false; }, kSliceMs);
    } catch (const std::exception& ex) {
        log("libws_close: %s", ex.what());
    }
    delete conn;
}

}  // namespace tlx
