// libFuzzer harness for the master's sync server commands: each input is one
// text or binary message handled on a connection that has or has not logged
// in, with the engine open in a scratch folder so records reach the writer
// and pictures the scratch DB folder. Replies go to one end of a socket
// pair whose other end a thread keeps reading. The first byte picks the
// form: bit 0 logged in, bit 1 binary, bit 2 a valid binary header in front
// (command from bits 3-4), bit 5 the text wrapped as the records of an
// insert_record. Built and run like api_fuzz.cpp.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "scratch.h"
#include "sync/server.h"
#include "sync/sync.h"
#include "tallyra.h"

namespace {

std::string g_dir;
int g_pair[2] = {-1, -1};

void teardown() {
    tlx_close_db();
    fuzz_scratch::remove_dir(g_dir);
}

void setup() {
    g_dir = fuzz_scratch::make_dir("server");
    setenv("TLX_APP_DIR", g_dir.c_str(), 1);
    setenv("TLX_LOG", "none", 1);
    std::string db = g_dir + "/DB/retail.db";
    std::string folder = g_dir + "/DB";
    if (mkdir(folder.c_str(), 0700) != 0) abort();
    if (tlx_open_dbU8(db.c_str()) != 0) abort();
    tlx::set_sync_server_credentials("admin", "pw");
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_pair) != 0) abort();
    std::thread([] {
        char buf[65536];
        while (read(g_pair[1], buf, sizeof buf) > 0) {
        }
    }).detach();
    atexit(teardown);
}

void put32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool ready = (setup(), true);
    (void)ready;
    if (size < 1) return 0;
    uint8_t mode = data[0];
    std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
    tlx::SyncClient client;
    client.fd = g_pair[0];
    client.logged_in = (mode & 1) != 0;
    if (mode & 2) {
        if (mode & 4) {
            std::string h(16, '\0');
            put32(h, 0, 0x51502413);
            put32(h, 4, static_cast<uint32_t>(16 + body.size()));
            put32(h, 8, 0x100 + ((mode >> 3) & 3));
            body = h + body;
        }
        tlx::handle_binary_command(client, body);
    } else {
        if (mode & 32) body = "{\"cmd\":\"insert_record\",\"param\":{\"records\":[" + body + "]}}";
        tlx::handle_json_command(client, body);
    }
    tlx::clear_sync_resend_memory();
    return 0;
}
