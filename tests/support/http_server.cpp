// The loopback HTTP/1.1 test server: one accept loop, one thread per
// exchange, each loop waiting in polls of at most 50 ms so a stop is seen
// at once and nothing waits past its limit.
#include "support/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace tlx_test {
namespace {

constexpr int kPollMs = 50;
// Checked before each read of up to 16 KiB, so a request can end slightly above it. Reading then
// stops, and what has arrived is recorded if the head was complete.
constexpr size_t kMaxRequestBytes = 8 << 20;
// Covers the whole request from the start of serve, not each read, so a peer that trickles bytes
// cannot extend it.
constexpr int kReadLimitMs = 10000;

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// Loops because send may take only part of the text, and gives up quietly once the peer is gone.
// MSG_NOSIGNAL makes a closed peer an error return; SIGPIPE would end the whole test process.
void send_text(int fd, const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

// Returns -1 for a character that is no hex digit, which url_decode uses as its validity test.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Decodes in one pass, so decoded text is not decoded again: "%2541" gives "%41". A '%' without
// two hex digits after it is kept as it stands, as in "100%".
std::string url_decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '+') {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
                   hex_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

// The failed expectation does not stop the test, so the caller still gets whatever value the
// parser left.
Json::Value parse_json(const std::string& text) {
    Json::CharReaderBuilder b;
    Json::Value v;
    std::string errors;
    std::unique_ptr<Json::CharReader> r(b.newCharReader());
    EXPECT_TRUE(r->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    return v;
}

// Splits first and decodes afterwards, so an encoded "%26" or "%3D" inside a value does not act as
// a separator. Only the first '=' divides a part: "a=b=c" gives "a" and "b=c".
std::vector<std::pair<std::string, std::string>> parse_form(const std::string& body) {
    std::vector<std::pair<std::string, std::string>> out;
    size_t start = 0;
    // The bound includes body.size(), so a trailing '&' yields an empty pair: in "a=1&" the second
    // round starts at 4, the size, and adds ("", ""). The last part sets start to size + 1, which
    // ends the loop. An empty body gives no pairs.
    while (start <= body.size() && !body.empty()) {
        size_t end = body.find('&', start);
        if (end == std::string::npos) end = body.size();
        std::string part = body.substr(start, end - start);
        size_t eq = part.find('=');
        if (eq == std::string::npos) {
            out.emplace_back(url_decode(part), "");
        } else {
            out.emplace_back(url_decode(part.substr(0, eq)), url_decode(part.substr(eq + 1)));
        }
        start = end + 1;
    }
    return out;
}

// On failure the test is marked failed, listen_fd_ is -1, port_ stays 0 and no thread runs; stop
// copes with that state.
HttpTestServer::HttpTestServer() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (listen_fd_ < 0) {
        ADD_FAILURE() << "test server: socket failed";
        return;
    }
    int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; getsockname below reads back which it was.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 64) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ADD_FAILURE() << "test server: bind/listen failed";
        close(listen_fd_);
        listen_fd_ = -1;
        return;
    }
    port_ = ntohs(addr.sin_port);
    // Started last, because the loop reads listen_fd_ without a lock.
    acceptor_ = std::thread([this] { accept_loop(); });
}

HttpTestServer::~HttpTestServer() {
    stop();
}

std::string HttpTestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpTestServer::set_mode(Mode mode) {
    std::lock_guard<std::mutex> lock(mu_);
    mode_ = mode;
}

void HttpTestServer::set_reply(int status, const std::string& body) {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
    reply_body_ = body;
}

void HttpTestServer::set_stall_limit_ms(int ms) {
    std::lock_guard<std::mutex> lock(mu_);
    stall_limit_ms_ = ms;
}

// Bumping the generation ends the stalls that noted the old number. An exchange that starts to
// stall later notes the new one and is held as usual.
void HttpTestServer::release_stalls() {
    std::lock_guard<std::mutex> lock(mu_);
    ++stall_generation_;
    cv_.notify_all();
}

// Returns a copy, so the caller can walk it while exchanges go on recording.
std::vector<RecordedRequest> HttpTestServer::requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
}

size_t HttpTestServer::request_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_.size();
}

size_t HttpTestServer::connection_count() {
    std::lock_guard<std::mutex> lock(mu_);
    return connections_;
}

// The predicate is checked again at each wake-up, as release_stalls and stop notify the same
// condition variable. Stopping the server does not cut this wait short.
bool HttpTestServer::wait_requests(size_t n, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return requests_.size() >= n; });
}

// Only the first call does the work, so the destructor after an explicit stop returns at once.
void HttpTestServer::stop() {
    if (stop_.exchange(true)) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        cv_.notify_all();
    }
    // The acceptor goes first: it polls listen_fd_ and adds to conns_, so neither may be closed or
    // emptied while it runs.
    if (acceptor_.joinable()) acceptor_.join();
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    std::list<Exchange> conns;
    {
        // The list is moved out under the lock and joined without it, since serve takes mu_ to
        // record its request and would deadlock with a join that held it.
        std::lock_guard<std::mutex> lock(mu_);
        conns.swap(conns_);
    }
    for (auto& c : conns) c.thread.join();
}

void HttpTestServer::accept_loop() {
    while (!stopping()) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        int fd = accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::lock_guard<std::mutex> lock(mu_);
        ++connections_;
        // Finished exchanges are joined here so a burst does not pile up threads.
        for (auto it = conns_.begin(); it != conns_.end();) {
            // The flag is set after serve has returned, so the thread no longer needs mu_ and
            // joining it under the lock cannot deadlock.
            if (it->done->load()) {
                it->thread.join();
                it = conns_.erase(it);
            } else {
                ++it;
            }
        }
        if (mode_ == Mode::hang_up) {
            close(fd);
            continue;
        }
        auto done = std::make_shared<std::atomic<bool>>(false);
        conns_.push_back(Exchange{std::thread([this, fd, done] {
                                      serve(fd);
                                      done->store(true);
                                  }),
                                  done});
    }
}

// Runs on its own thread and owns fd. A connection that ends before its head is complete is closed
// without being recorded.
void HttpTestServer::serve(int fd) {
    std::string data;
    size_t header_end = std::string::npos;
    size_t body_len = 0;
    bool continued = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadLimitMs);
    RecordedRequest req;
    // Read the head, then the body its Content-Length announces.
    while (!stopping() && std::chrono::steady_clock::now() < deadline &&
           data.size() < kMaxRequestBytes) {
        // With a head of 80 bytes and Content-Length 5, reading ends at 85 bytes. Without that
        // header body_len stays 0 and the head alone completes the request.
        if (header_end != std::string::npos && data.size() >= header_end + body_len) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, kPollMs) <= 0) continue;
        char buf[16384];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        data.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos) {
            size_t pos = data.find("\r\n\r\n");
            if (pos == std::string::npos) continue;
            header_end = pos + 4;
            std::string head = data.substr(0, pos);
            size_t line_end = head.find("\r\n");
            std::string first = head.substr(0, line_end);
            size_t sp1 = first.find(' ');
            size_t sp2 = first.find(' ', sp1 + 1);
            // For "POST /a?b=1 HTTP/1.1" the spaces are at 4 and 11, so the target is the 6
            // characters from 5.
            if (sp1 != std::string::npos) {
                req.method = first.substr(0, sp1);
                req.target = first.substr(
                    sp1 + 1, sp2 == std::string::npos ? std::string::npos : sp2 - sp1 - 1);
            }
            size_t at = line_end == std::string::npos ? head.size() : line_end + 2;
            while (at < head.size()) {
                size_t e = head.find("\r\n", at);
                if (e == std::string::npos) e = head.size();
                std::string line = head.substr(at, e - at);
                size_t colon = line.find(':');
                if (colon != std::string::npos) {
                    size_t v = line.find_first_not_of(' ', colon + 1);
                    // Names are stored in lower case so the lookups below match any spelling; a
                    // repeated header keeps its last value.
                    req.headers[lower(line.substr(0, colon))] =
                        v == std::string::npos ? "" : line.substr(v);
                }
                at = e + 2;
            }
            auto cl = req.headers.find("content-length");
            if (cl != req.headers.end()) body_len = strtoul(cl->second.c_str(), nullptr, 10);
            auto ex = req.headers.find("expect");
            // A client that sent this header may hold its body back until it gets the interim
            // answer.
            if (ex != req.headers.end() && lower(ex->second) == "100-continue" && !continued) {
                send_text(fd, "HTTP/1.1 100 Continue\r\n\r\n");
                continued = true;
            }
        }
    }
    if (header_end != std::string::npos) {
        req.raw = data;
        req.body = data.substr(header_end);
        std::unique_lock<std::mutex> lock(mu_);
        // Recorded before the answer goes out, so a client that has its reply can already find the
        // request in requests().
        requests_.push_back(req);
        cv_.notify_all();
        if (mode_ == Mode::stall) {
            uint64_t gen = stall_generation_;
            auto until =
                std::chrono::steady_clock::now() + std::chrono::milliseconds(stall_limit_ms_);
            while (!stopping() && gen == stall_generation_ &&
                   std::chrono::steady_clock::now() < until)
                cv_.wait_for(lock, std::chrono::milliseconds(kPollMs));
        } else {
            // Built under the lock so status and body belong to the same set_reply; sent after
            // unlocking so a slow peer does not block other exchanges.
            std::string reply = "HTTP/1.1 " + std::to_string(status_) +
                                " Status\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(reply_body_.size()) +
                                "\r\nConnection: close\r\n\r\n" + reply_body_;
            lock.unlock();
            send_text(fd, reply);
        }
    }
    shutdown(fd, SHUT_RDWR);
    close(fd);
}

}  // namespace tlx_test
