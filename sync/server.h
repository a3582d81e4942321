// The master's sync server, internal parts shared with its tests and the
// fuzz harness: the connection record and the two command handlers, which
// run on a connection's thread (or a harness's) with the server's
// configuration in use.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace tlx {

struct SyncClient {
    int fd = -1;
    std::string addr;  // dotted IPv4
    int port = 0;
    std::atomic<bool> logged_in{false};
    std::atomic<int> client_type{-1};
    int failed_logins = 0;
    int64_t accepted_ms = 0;
};

// 0 keeps the connection, -1 ends it. Replies go to client.fd.
int handle_json_command(SyncClient& client, const std::string& text);
int handle_binary_command(SyncClient& client, const std::string& bytes);

// The credentials the handlers compare with, for a harness that runs them
// without a listening server (StartSyncDBSvr sets them too).
void set_sync_server_credentials(const std::string& username, const std::string& password);

// Drops every entry of the resend memory (tests).
void clear_sync_resend_memory();

}  // namespace tlx
