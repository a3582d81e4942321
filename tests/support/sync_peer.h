// A peer of the master's sync server for tests, on 127.0.0.1: a slave or a
// face-comparison client that writes and reads the frames from their byte
// layout, or sends any bytes at all. Every read is bounded in time.
#pragma once

#include <json/json.h>

#include <cstdint>
#include <string>

namespace tlx_test {

class SyncPeer {
  public:
    // Connects to 127.0.0.1:port; connected() tells whether it worked.
    explicit SyncPeer(int port);
    ~SyncPeer();
    SyncPeer(const SyncPeer&) = delete;
    SyncPeer& operator=(const SyncPeer&) = delete;

    bool connected() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    bool send_raw(const std::string& bytes);
    bool send_frame(uint8_t opcode, const std::string& payload);
    // One frame within timeout_ms: true with opcode and payload.
    bool recv_frame(uint8_t& opcode, std::string& payload, int timeout_ms = 5000);
    // True when the master closed the connection within timeout_ms (reading
    // and dropping whatever arrives before).
    bool closed_within(int timeout_ms);

    // A text request and its JSON reply (the text up to its NUL); false when
    // no text frame came.
    bool exchange(const std::string& request, Json::Value& reply, int timeout_ms = 5000);
    bool login(const std::string& user, const std::string& password);
    // insert_record with the given objects; the reply's "error", or -1.
    int insert(const Json::Value& records);

    // A binary request; the reply's payload, empty when none came.
    std::string binary(const std::string& message, int timeout_ms = 5000);

  private:
    int fd_ = -1;
};

// Binary messages of face-comparison clients.
std::string bin_header(uint32_t total, uint32_t command);
std::string bin_login(const std::string& user, const std::string& password, int32_t client_type);
std::string bin_compare(const std::string& features, uint8_t threshold = 80);
std::string bin_get_groups();
uint32_t le32(const std::string& bytes, size_t at);

}  // namespace tlx_test
