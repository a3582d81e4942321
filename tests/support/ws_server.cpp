// The WebSocket test server: one accept thread and one thread per
// connection, all ended by shutting their sockets down.
#include "support/ws_server.h"

#include <json/json.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>

#include "core/util/util.h"

namespace tlx_test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsTestServer::Impl {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    std::thread accept_thread;
    std::mutex mu;
    std::vector<std::thread> conn_threads;
    std::vector<int> fds;
    std::vector<Frame> frames;
    Responder responder;
    int handshakes = 0;
    int accepted = 0;
    std::atomic<bool> stopping{false};

    void record(const Frame& f) {
        std::lock_guard<std::mutex> lock(mu);
        frames.push_back(f);
    }

    void serve(tcp::socket socket, int n) {
        try {
            websocket::stream<tcp::socket> ws(std::move(socket));
            // Performs the handshake and throws when it fails, so only completed ones are counted
            // below.
            ws.accept();
            {
                std::lock_guard<std::mutex> lock(mu);
                ++handshakes;
            }
            // Beast calls this from inside ws.read on the same thread, and answers the ping
            // itself. A connection that no longer reads therefore records no pings.
            ws.control_callback([this, n](websocket::frame_type kind, beast::string_view payload) {
                if (kind == websocket::frame_type::ping)
                    record(Frame{n, true, std::string(payload.data(), payload.size())});
            });
            while (!stopping) {
                beast::flat_buffer buffer;
                // Blocks without a timeout; a shutdown of the socket makes it throw, which ends
                // the thread through the catch below.
                ws.read(buffer);
                std::string text = beast::buffers_to_string(buffer.data());
                record(Frame{n, false, text});
                Responder r;
                {
                    std::lock_guard<std::mutex> lock(mu);
                    // Copied under the lock but called outside it, so a responder may use the
                    // server's own methods without deadlock and a slow one does not hold up other
                    // connections.
                    r = responder;
                }
                Reply reply = r ? r(n, text) : Reply();
                // A stalling reply still sends its body before the reading stops.
                if (reply.kind == Reply::text || reply.kind == Reply::stall) {
                    ws.text(true);
                    ws.write(asio::buffer(reply.body));
                } else if (reply.kind == Reply::close) {
                    ws.close(websocket::close_code::normal);
                    return;
                }
                if (reply.kind == Reply::stall) {
                    // Never reads again: the peer's sends fill the socket.
                    while (!stopping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    return;
                }
            }
        } catch (const std::exception&) {
            // The peer went away or the server stops.
        }
    }
};

WsTestServer::WsTestServer(int recv_buffer) : impl_(new Impl) {
    Impl& m = *impl_;
    // Port 0 lets the system choose a free one; the real number is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    m.acceptor.open(ep.protocol());
    m.acceptor.set_option(asio::socket_base::reuse_address(true));
    // Set before listen because accepted sockets inherit it, and TCP settles its window scaling
    // during the connection setup.
    if (recv_buffer > 0) m.acceptor.set_option(asio::socket_base::receive_buffer_size(recv_buffer));
    m.acceptor.bind(ep);
    m.acceptor.listen();
    port_ = m.acceptor.local_endpoint().port();
    m.accept_thread = std::thread([&m] {
        while (!m.stopping) {
            boost::system::error_code ec;
            tcp::socket s(m.ioc);
            m.acceptor.accept(s, ec);
            // The destructor's shutdown wakes accept, and this check ends the loop.
            if (ec || m.stopping) break;
            std::lock_guard<std::mutex> lock(m.mu);
            int n = ++m.accepted;
            // Noted before the move below, after which s no longer owns a handle.
            m.fds.push_back(s.native_handle());
            m.conn_threads.emplace_back([&m, n](tcp::socket sock) { m.serve(std::move(sock), n); },
                                        std::move(s));
        }
    });
}

WsTestServer::~WsTestServer() {
    Impl& m = *impl_;
    m.stopping = true;
    ::shutdown(m.acceptor.native_handle(), SHUT_RDWR);
    // Once the accept thread is gone, no connection can be added behind the collection below.
    m.accept_thread.join();
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m.mu);
        // Shut down, not closed: the socket objects in the connection threads still own the
        // descriptors.
        for (int fd : m.fds) ::shutdown(fd, SHUT_RDWR);
        threads.swap(m.conn_threads);
    }
    // Joined outside the lock, since a thread may still need mu to record a frame.
    for (auto& t : threads) t.join();
}

void WsTestServer::set_responder(Responder responder) {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->responder = std::move(responder);
}

std::vector<WsTestServer::Frame> WsTestServer::frames() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    return impl_->frames;
}

std::vector<WsTestServer::Frame> WsTestServer::commands(const std::string& name) {
    std::vector<Frame> out;
    for (const Frame& f : frames()) {
        Json::Value v;
        // The object check comes before the lookup, because jsoncpp throws when a string or number
        // is indexed by name. Pings and text that is not JSON are passed over.
        if (!f.ping && tlx::json_parse(f.text, &v) && v.isObject() && v["command"] == name)
            out.push_back(f);
    }
    return out;
}

int WsTestServer::connections() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Counts finished handshakes, so a bare TCP connection does not show up here.
    return impl_->handshakes;
}

void WsTestServer::clear() {
    std::lock_guard<std::mutex> lock(impl_->mu);
    // Connection numbers and the handshake count carry on.
    impl_->frames.clear();
}

bool WsTestServer::wait_for(const std::function<bool(const std::vector<Frame>&)>& cond,
                            int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
        // The condition gets a copy and runs without the lock, so it may call back into the
        // server, as wait_commands does.
        if (cond(frames())) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return cond(frames());
}

bool WsTestServer::wait_commands(const std::string& name, size_t count, int timeout_ms) {
    return wait_for([&](const std::vector<Frame>&) { return commands(name).size() >= count; },
                    timeout_ms);
}

}  // namespace tlx_test
