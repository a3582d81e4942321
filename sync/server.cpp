// The master's sync server: the listening socket and its accept thread, one
// thread per connection reading frames, the JSON commands of slaves (their
// records go to this engine's writer and are acknowledged only once
// committed) and the binary commands of face-comparison clients.
#include "sync/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <murmurhash.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/config/config.h"
#include "core/crypto/crypto.h"
#include "core/engine/engine.h"
#include "core/provisioning/provisioning.h"
#include "core/recognizer/recognizer.h"
#include "enroll/enroll.h"
#include "records/device/device.h"
#include "records/face/face.h"
#include "records/face/identity.h"
#include "records/heatmap/heatmap.h"
#include "records/human_counter/human_counter.h"
#include "records/oos/oos.h"
#include "records/people/people.h"
#include "records/queue/queue.h"
#include "records/summary/summary.h"
#include "records/suspect/suspect.h"
#include "records/syslog/syslog.h"
#include "sync/client.h"
#include "sync/sync.h"
#include "sync/transport.h"
#include "tallyra.h"

namespace tlx {

namespace {

// Leads the binary replies built by header() and is stored little-endian, so its bytes on the wire
// are 13 24 50 51.
constexpr uint32_t kBinMagic = 0x51502413;
constexpr uint32_t RDB_CMD_LOGIN = 0x100;
constexpr uint32_t RDB_CMD_COMPARE_FACE = 0x101;
constexpr uint32_t RDB_CMD_GET_GROUPS = 0x102;
// Four 32-bit fields: magic, total length, command and a fourth left zero in replies.
constexpr size_t kBinHeader = 16;
// The header (16), user name (64), password (64) and client type (4): 16 + 64 + 64 + 4 = 148.
constexpr size_t kLoginRequest = 148;
// The header, six one-byte options at offsets 16 to 21 and the feature size at 24; the feature
// bytes follow from offset 28.
constexpr size_t kCompareFixed = 28;
// An entry without its pictures. The last fixed field is the 64-byte picture name at 4968, and
// 4968 + 64 = 5032.
constexpr size_t kEntryFixed = 5032;
// A compare reply without matches: 24 bytes before the entries plus one zeroed entry after them,
// 24 + 5032 = 5056.
constexpr size_t kCompareReplyFixed = 5056;
// The group id (4), name (120), display name (120) and colour (20) make 264 bytes.
constexpr size_t kGroupEntry = 264;
constexpr uint32_t kMaxGroups = 20;
constexpr size_t kGroupReply = 24 + kMaxGroups * kGroupEntry;  // 5304

// Error codes of an insert_record reply that make the slave keep its objects.
constexpr int kReplyNotOpen = 7;
constexpr int kReplyRefused = 9;
constexpr int kReplyNotCommitted = 10;

// ---- Server state -------------------------------------------------------------

struct Connection {
    SyncClient client;
    // Assigned under the server lock by accept_one; the thread itself moves it to
    // ServerState::finished when it ends, since a thread can not join itself.
    std::thread thread;
    bool ending = false;  // shut down to make room (under the server lock)
};

struct Credentials {
    std::string username;
    std::string password;
};

struct ServerState {
    std::mutex life_mu;  // one start or stop at a time
    std::mutex mu;       // guards everything below but the atomics
    int listen_fd = -1;
    int bound_port = 0;
    std::thread accept;
    std::atomic<bool> stop{false};
    int port = 0;
    int listen_backlog = 0;
    bool has_conf = false;
    Credentials creds;
    std::list<std::shared_ptr<Connection>> clients;
    std::vector<std::thread> finished;  // client threads that ended, to join
    std::condition_variable changed;    // a client ended
    // The pending values wait for the next start, so a running server keeps the timings and limits
    // it started with.
    SyncServerTimings timings, pending_timings;
    SyncServerLimits limits, pending_limits;
};

// Allocated once and not destroyed, so threads still running at process exit, and hooks registered
// during static initialisation, find a live object.
ServerState& ss() {
    static auto* s = new ServerState;
    return *s;
}

// Returns a copy, so that the comparison of a login runs without the server lock.
Credentials credentials() {
    ServerState& s = ss();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.creds;
}

SyncServerTimings timings() {
    ServerState& s = ss();
    std::lock_guard<std::mutex> lock(s.mu);
    return s.timings;
}

// Equal texts, in time that depends on the configured text's length only.
bool same_secret(const std::string& given, const std::string& configured) {
    // Cut or zero-filled to the configured length, so the comparison reads the same number of
    // bytes for whatever was given. The length test is still needed: given "abc" against
    // configured "ab", the cut text is equal and the sizes 3 and 2 refuse it.
    std::string padded = given;
    padded.resize(configured.size());
    bool equal = CRYPTO_memcmp(padded.data(), configured.data(), configured.size()) == 0;
    return equal && given.size() == configured.size();
}

// ---- Status file ------------------------------------------------------------------

// Slaves listed in the status file, for tlx_stats without the server lock.
std::atomic<int64_t> g_listed_slaves{0};

// Every connection counts; only those logged in by a JSON login are listed.
// Rewritten whole (a new file renamed over the old one) under the server
// lock, so two connections never interleave their versions.
void write_status_locked(ServerState& s) {
    Json::Value root(Json::objectValue);
    Json::Value list(Json::arrayValue);
    for (const auto& c : s.clients) {
        if (!c->client.logged_in.load() || c->client.client_type.load() != 0) continue;
        Json::Value item;
        item["addr"] = c->client.addr;
        item["port"] = c->client.port;
        list.append(item);
    }
    root["type"] = 2;
    root["client_count"] = static_cast<int>(s.clients.size());
    g_listed_slaves = static_cast<int64_t>(list.size());
    root["clients"] = list;
    std::string path = sync_status_path();
    std::string tmp = path + ".tmp";
    if (!write_whole_file(tmp, sync_json_text(root)) || !move_path(tmp, path))
        log("sync_db_status: can not write %s", path.c_str());
}

// For callers that do not hold s.mu; the mutex is not recursive, so code already under it must use
// write_status_locked.
void write_status() {
    ServerState& s = ss();
    std::lock_guard<std::mutex> lock(s.mu);
    write_status_locked(s);
}

// ---- Objects received, per device ---------------------------------------------------
// Counted as they arrive, whatever becomes of them, in a table of its own
// (a leaf lock) that tlx_stats_devices reads.

constexpr size_t kDeviceStatsLimit = 4096;

struct ReceivedCounts {
    std::mutex mu;
    std::map<std::string, int64_t> by_device;  // at most kDeviceStatsLimit
    std::atomic<int64_t> total{0};
};

ReceivedCounts& received_counts() {
    static auto* r = new ReceivedCounts;
    return *r;
}

void count_received(const std::string& device) {
    ReceivedCounts& r = received_counts();
    ++r.total;
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.by_device.find(device);
    if (it != r.by_device.end()) {
        ++it->second;
    } else if (r.by_device.size() < kDeviceStatsLimit) {
        r.by_device.emplace(device, 1);
    }
}

int32_t device_stats(TlxDeviceStats* out, int32_t capacity, int32_t* count) {
    ReceivedCounts& r = received_counts();
    std::lock_guard<std::mutex> lock(r.mu);
    int32_t n = 0;
    for (const auto& d : r.by_device) {
        if (n >= capacity) break;
        TlxDeviceStats& row = out[n++];
        memset(&row, 0, sizeof row);
        memcpy(row.device_id, d.first.data(), std::min(d.first.size(), sizeof row.device_id - 1));
        row.objects_received = d.second;
    }
    *count = static_cast<int32_t>(r.by_device.size());
    return TLX_OK;
}

void fill_server_stats(TlxStats& out) {
    ReceivedCounts& r = received_counts();
    out.sync_objects_received = r.total.load();
    {
        std::lock_guard<std::mutex> lock(r.mu);
        out.sync_devices = static_cast<int64_t>(r.by_device.size());
    }
    out.sync_server_clients = g_listed_slaves.load();
}

// ---- Resend memory ------------------------------------------------------------------
// Which objects of a slave device were stored in the last seven days lives
// in SYNC_RECEIVED: the writer adds an object's row in the transaction of
// its record (store_received), so a master killed between that commit and
// its reply still knows the resend. An object whose batch has not been seen
// finishing yet is also kept here with that batch: a resend of it waits for
// the batch instead of being queued a second time.

using ObjectKey = std::pair<std::string, int64_t>;  // device, content key

constexpr const char* kReceivedSql =
    "select 1 from SYNC_RECEIVED where DEVICE_ID = ? and OBJ_HASH = ? and UTC_TIMESTAMP >= ?";
constexpr const char* kStoreReceivedSql =
    "insert or replace into SYNC_RECEIVED(DEVICE_ID, OBJ_HASH, UTC_TIMESTAMP) values(?, ?, ?)";

// The key objects are remembered by: 64 bits of MurmurHash3 x64_128 of the
// object's text. The objects' 32-bit identity is too narrow for a week of a
// busy slave (some 80000 objects make a pair of equal values likely), and
// the second object of such a pair would be acknowledged without being
// stored.
int64_t content_key(const std::string& text) {
    uint64_t out[2] = {0, 0};
    lmmh_x64_128(text.data(), static_cast<unsigned int>(text.size()), kSyncHashSeed, out);
    return static_cast<int64_t>(out[0]);
}

// Runs on the writer inside the batch's transaction (EngineHooks::store_origin).
void store_received(CppSQLite3DB& db, const CommandObject& cmd) {
    CppSQLite3Statement& st = db.cached(kStoreReceivedSql);
    bind_args(st, {cmd.device_id, *cmd.origin_hash, static_cast<int64_t>(time(nullptr))});
    st.execDML();
}

// 1: stored within the last seven days; 0: not; -1: cannot tell now (no
// connection, or a database error).
int received_before(const ObjectKey& key, int64_t memory_sec) {
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection) return -1;
    try {
        CppSQLite3Statement st = e.connection->compileStatement(kReceivedSql);
        bind_args(st, {key.first, key.second, static_cast<int64_t>(time(nullptr)) - memory_sec});
        return st.execQuery().eof() ? 0 : 1;
    } catch (CppSQLite3Exception& ex) {
        log_db_error("handle_json_command", ex);
        return -1;
    }
}

// Removes rows older than seven days, at most once an hour.
void prune_received() {
    static std::atomic<int64_t> last{0};
    int64_t now = time(nullptr);
    int64_t before = last.load();
    if (now - before < kSyncPruneIntervalSec && now >= before) return;
    if (!last.compare_exchange_strong(before, now)) return;
    EngineState& e = engine();
    std::lock_guard<std::recursive_mutex> lock(e.db_lock);
    if (!e.connection) return;
    try {
        CppSQLite3Statement st =
            e.connection->compileStatement("delete from SYNC_RECEIVED where UTC_TIMESTAMP < ?");
        bind_args(st, {now - kSyncResendMemorySec});
        st.execDML();
    } catch (CppSQLite3Exception& ex) {
        log_db_error("handle_json_command", ex);
    }
}

struct PendingMemory {
    std::mutex mu;
    std::map<ObjectKey, uint64_t> batches;
    size_t swept_size = 0;
};

PendingMemory& pending_memory() {
    static auto* m = new PendingMemory;
    return *m;
}

bool pending_batch(const ObjectKey& key, uint64_t* batch) {
    PendingMemory& m = pending_memory();
    std::lock_guard<std::mutex> lock(m.mu);
    auto it = m.batches.find(key);
    if (it == m.batches.end()) return false;
    *batch = it->second;
    return true;
}

void remember_pending(const ObjectKey& key, uint64_t batch) {
    PendingMemory& m = pending_memory();
    std::lock_guard<std::mutex> lock(m.mu);
    m.batches[key] = batch;
    // Entries are dropped once their batch is seen finishing; those whose
    // wait timed out go in a sweep once the memory has doubled.
    if (m.batches.size() <= 2 * m.swept_size + 64) return;
    for (auto it = m.batches.begin(); it != m.batches.end();)
        it = wait_batch_committed(it->second, 0) >= 0 ? m.batches.erase(it) : std::next(it);
    m.swept_size = m.batches.size();
}

void forget_pending(const ObjectKey& key) {
    PendingMemory& m = pending_memory();
    std::lock_guard<std::mutex> lock(m.mu);
    m.batches.erase(key);
}

// ---- Compare-face extra-data cache ----------------------------------------------------

struct ExtraCache {
    RwLock lock;
    std::unordered_map<std::string, FaceExtraInfo> entries;
};

ExtraCache& extra_cache() {
    static auto* c = new ExtraCache;
    return *c;
}

// An empty uuid clears the whole cache, otherwise one face is dropped. Installed as the face cache
// refresh hook, so the next compare reads the changed face from the database again.
void extra_cache_refresh(const std::string& uuid) {
    ExtraCache& c = extra_cache();
    ExclusiveHold hold(c.lock);
    if (uuid.empty()) {
        c.entries.clear();
    } else {
        c.entries.erase(uuid);
    }
}

// Looks in the cache under the shared lock, then in the database under the engine's lock, and
// takes the exclusive lock only to insert. No two of these locks are held together, so their order
// can not deadlock.
FaceExtraInfo extra_data(const std::string& uuid) {
    ExtraCache& c = extra_cache();
    {
        SharedHold hold(c.lock);
        auto it = c.entries.find(uuid);
        if (it != c.entries.end()) return it->second;
    }
    FaceExtraInfo info;
    memset(&info, 0, sizeof info);
    // Separates "the database was asked" from "no database is open". The zeroed record of a failed
    // lookup is cached; with no connection nothing is cached, so a later call asks again.
    bool looked_up = false;
    {
        EngineState& e = engine();
        std::lock_guard<std::recursive_mutex> lock(e.db_lock);
        if (e.connection) {
            looked_up = true;
            if (tlx2_face_extra_data_get(e.connection.get(), uuid.c_str(), &info) != 0) {
                memset(&info, 0, sizeof info);
            }
        }
    }
    if (looked_up) {
        ExclusiveHold hold(c.lock);
        // When two threads missed the same face, emplace keeps the first entry.
        c.entries.emplace(uuid, info);
    }
    return info;
}

// ---- Binary layouts -----------------------------------------------------------------

uint32_t get_u32(const std::string& b, size_t at) {
    // Read as unsigned bytes, since a negative char would spread its sign into the higher bits.
    // The caller must have checked that b holds at + 4 bytes.
    const auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// Least significant byte first, whatever the machine's own order. The string must already be long
// enough: this overwrites bytes and does not extend it.
void put_u32(std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

void put_u16(std::string& b, size_t at, uint16_t v) {
    b[at] = static_cast<char>(v & 0xFF);
    b[at + 1] = static_cast<char>(v >> 8);
}

// A NUL-terminated text of at most field - 1 bytes (cut at a character
// boundary) into a zeroed field.
void put_text(std::string& b, size_t at, size_t field, const std::string& text) {
    // Writes no terminator itself: the cut to field - 1 bytes leaves at least one zero byte of the
    // field. With a field of 40, at most 39 bytes are copied.
    std::string t = utf8_cut(text.substr(0, text.find('\0')), field - 1);
    memcpy(&b[at], t.data(), t.size());
}

// A NUL-terminated text inside a fixed field of the request.
std::string get_text(const std::string& b, size_t at, size_t field) {
    // A field filled to its last byte without a NUL yields the whole field. The caller checks the
    // message length first, as substr throws when at lies past the end.
    std::string t = b.substr(at, field);
    return t.substr(0, t.find('\0'));
}

// total counts the whole message including these 16 bytes; the login reply passes 20 for header
// plus status. Bytes 12 to 15 stay zero.
std::string header(uint32_t total, uint32_t command) {
    std::string h(kBinHeader, '\0');
    put_u32(h, 0, kBinMagic);
    put_u32(h, 4, total);
    put_u32(h, 8, command);
    return h;
}

// Turns any send failure into -1, which the handlers pass up to end the connection.
int send_binary(const SyncClient& client, const std::string& message) {
    return frame_send(client.fd, kFrameBinary, message.data(), message.size()) == 0 ? 0 : -1;
}

// One reply entry with its two pictures.
std::string compare_entry(const FfcMatch& m) {
    // Starts zeroed at its fixed size, because put_text relies on zero bytes for its terminators
    // and the pictures are appended behind offset 5032. The offsets below are the wire format and
    // must not move.
    std::string e(kEntryFixed, '\0');
    put_text(e, 4, 40, m.uuid);
    put_text(e, 44, 120, utf16_to_utf8(m.name.substr(0, kFfcNameUnits - 1)));
    for (int i = 0; i < 3; ++i) put_u32(e, 164 + 4 * i, static_cast<uint32_t>(m.values[i]));
    // The size field and the copied bytes use the same capped value, so the client reads exactly
    // what was written.
    size_t fsize = std::min(m.features.size(), kFfcFeatureMax);
    put_u32(e, 176, static_cast<uint32_t>(fsize));
    memcpy(&e[180], m.features.data(), fsize);
    FaceExtraInfo info = extra_data(m.uuid);
    put_text(e, 4276, 32, bounded(info.card_no, sizeof info.card_no));
    put_text(e, 4308, 64, bounded(info.wiegand, sizeof info.wiegand));
    put_text(e, 4372, 256, bounded(info.id, sizeof info.id));
    put_text(e, 4628, 256, bounded(info.id2, sizeof info.id2));
    put_u32(e, 4884, static_cast<uint32_t>(info.timestamp));

    int32_t enroll_ts = 0;
    // A uuid that is not in uuid form loads no enroll picture; the entry then goes out with size
    // 0.
    std::string plain = is_uuid_text(m.uuid) ? load_enroll_picture(m.uuid, &enroll_ts) : "";
    std::string enroll;
    // The enroll picture leaves the master enciphered, and its name gains ".enc" to tell the
    // client so. Without a picture, or when enciphering yields nothing, the plain name goes with
    // size 0.
    if (!plain.empty()) encipher_picture(picture_key(), plain, enroll);
    const char* enroll_name = enroll.empty() ? "enroll.jpg" : "enroll.jpg.enc";
    put_u32(e, 4888, static_cast<uint32_t>(enroll.size()));
    put_u32(e, 4892, static_cast<uint32_t>(enroll_ts));
    put_text(e, 4896, 64, enroll_name);
    log("handle_binary_command: \t enroll_pic(%s) timestamp(%d) size(%d)", enroll_name, enroll_ts,
        static_cast<int>(enroll.size()));

    std::string welcome_path = enroll_pic_file(m.uuid, "personal.jpg");
    std::string welcome;
    int64_t mtime = 0;
    // The welcome picture is optional and, unlike the enroll picture, is sent as it lies on disk.
    if (!welcome_path.empty() && file_exists(welcome_path)) {
        welcome = read_whole_file(welcome_path);
        if (!file_mtime(welcome_path, &mtime)) mtime = 0;
    }
    put_u32(e, 4960, static_cast<uint32_t>(welcome.size()));
    // A missing or empty picture reports time 0, so the time of an empty file is not announced.
    put_u32(e, 4964, static_cast<uint32_t>(welcome.empty() ? 0 : mtime));
    put_text(e, 4968, 64, "personal.jpg");
    log("handle_binary_command: \t welcome_pic(%s) timestamp(%d) size(%d)", "personal.jpg",
        static_cast<int>(welcome.empty() ? 0 : mtime), static_cast<int>(welcome.size()));

    // The entry's own length comes first, so the client can step to the next entry. With an enroll
    // picture of 1000 bytes and a welcome picture of 500 it is 6532, and the pictures start at
    // 5032 and 6032. The append order must match the order of the two size fields.
    put_u32(e, 0, static_cast<uint32_t>(kEntryFixed + enroll.size() + welcome.size()));
    e += enroll;
    e += welcome;
    return e;
}

int compare_face(SyncClient& client, const std::string& b) {
    if (!client.logged_in.load()) {
        log("handle_binary_command: RDB_CMD_COMPARE_FACE: Not logined");
        return -1;
    }
    FfcRequest req;
    // handle_binary_command has already checked that the fixed part and the announced feature
    // bytes are present, so these offsets need no test here.
    req.threshold = static_cast<uint8_t>(b[16]);
    req.unthreshold = static_cast<uint8_t>(b[17]);
    req.range = static_cast<uint8_t>(b[18]);
    req.mode = static_cast<uint8_t>(b[19]);
    req.auto_enroll = static_cast<uint8_t>(b[20]);
    req.option = static_cast<uint8_t>(b[21]);
    uint32_t fsize = get_u32(b, 24);
    req.features = b.substr(kCompareFixed, fsize);
    log("handle_binary_command: RDB_CMD_COMPARE_FACE Start");
    log("handle_binary_command: auto_enroll(%d) mode(%d) range(%d) threshold(%d) "
        "unthreshold(%d) feature sz(%d bytes)",
        req.auto_enroll, req.mode, req.range, req.threshold, req.unthreshold,
        static_cast<int>(fsize));
    log("handle_binary_command: Begin Face Compare");
    FfcResult result;
    int32_t err = ffc_face_compare(req, result);
    log("handle_binary_command: End Face Compare, err(%d) face_cnt(%d)", err, result.face_count);
    // The count selects slots of the result: never more than it has.
    int count = std::max(0, std::min<int>(result.face_count, kFfcMaxMatches));
    std::string entries;
    for (int i = 0; i < count; ++i) entries += compare_entry(result.matches[i]);
    // Summed in 64 bits and compared with the frame limit before the cast to the header's 32-bit
    // length.
    uint64_t total = kCompareReplyFixed + entries.size();
    if (total >= kFrameMaxPayload) {
        log("handle_binary_command: reply of %llu bytes too large, sent without matches",
            static_cast<unsigned long long>(total));
        // The count, the entries and the total must be reset together, as the header and the count
        // field below are built from them. The client still gets a well-formed reply, of 5056
        // bytes.
        count = 0;
        entries.clear();
        total = kCompareReplyFixed;
    }
    std::string reply = header(static_cast<uint32_t>(total), RDB_CMD_COMPARE_FACE);
    reply.append(4, '\0');
    // Offsets 20 to 23, filled just below with the match count and the extra value as two 16-bit
    // numbers.
    reply.append(4, '\0');
    put_u16(reply, 20, static_cast<uint16_t>(count));
    put_u16(reply, 22, static_cast<uint16_t>(result.extra));
    reply += entries;
    // A zeroed entry closes the reply even without matches; kCompareReplyFixed already counts it,
    // so leaving it out would make the announced length wrong.
    reply.append(kEntryFixed, '\0');
    return send_binary(client, reply);
}

int get_groups(SyncClient& client) {
    if (!client.logged_in.load()) {
        log("handle_binary_command: RDB_CMD_COMPARE_FACE: Not logined");
        return -1;
    }
    log("handle_binary_command: RDB_CMD_GET_GROUPS start");
    FaceGroupRecord groups[kMaxGroups];
    memset(groups, 0, sizeof groups);
    uint32_t count = 0;
    {
        EngineState& e = engine();
        std::lock_guard<std::recursive_mutex> lock(e.db_lock);
        if (e.connection) {
            // Carries the capacity of the array into the call and the number of groups out.
            // Without a database connection it stays 0, and an empty list is sent.
            count = kMaxGroups;
            if (tlx2_face_group_list_get(e.connection.get(), groups, &count) != 0) count = 0;
        }
    }
    // Bounds the loop by the array and the reply, whatever count the call reported.
    count = std::min(count, kMaxGroups);
    std::string reply = header(static_cast<uint32_t>(kGroupReply), RDB_CMD_GET_GROUPS);
    // The reply has its full 5304 bytes whatever the count; unused entries stay zero. Group i
    // starts at 24 + 264 * i, so the second one is at 288.
    reply.resize(kGroupReply, '\0');
    put_u32(reply, 20, count);
    for (uint32_t i = 0; i < count; ++i) {
        size_t at = 24 + i * kGroupEntry;
        const FaceGroupRecord& g = groups[i];
        put_u32(reply, at, static_cast<uint32_t>(g.group_id));
        put_text(reply, at + 4, 120, bounded(g.name, sizeof g.name));
        put_text(reply, at + 124, 120, bounded(g.display_name, sizeof g.display_name));
        put_text(reply, at + 244, 20, bounded(g.display_color, sizeof g.display_color));
    }
    return send_binary(client, reply);
}

int binary_login(SyncClient& client, const std::string& b) {
    // Offset 144 follows the two 64-byte texts at 16 and 80. The type is taken before the check
    // and decides later whether the connection belongs in the status file.
    client.client_type = static_cast<int32_t>(get_u32(b, 144));
    Credentials c = credentials();
    // Both texts are compared before the results are combined, so the time taken does not tell
    // which of them was wrong.
    bool user_ok = same_secret(get_text(b, 16, 64), c.username);
    bool pass_ok = same_secret(get_text(b, 80, 64), c.password);
    bool ok = user_ok && pass_ok;
    // Assigned on failure too, so a refused login also ends an earlier successful one on this
    // connection.
    client.logged_in = ok;
    std::string reply = header(20, RDB_CMD_LOGIN);
    reply.append(4, '\0');
    // The status after the header: 0 for accepted, 100 for refused.
    put_u32(reply, 16, ok ? 0 : 100);
    if (send_binary(client, reply) != 0) return -1;
    if (!ok) log("handle_binary_command: RDB_CMD_LOGIN refused");
    // A refused binary login ends the connection once the reply is sent; a JSON login gets several
    // tries.
    return ok ? 0 : -1;
}

// ---- Records of insert_record ----------------------------------------------------------

bool single_component(const std::string& name) {
    // Accepts a name usable as one path element. The explicit length 4 puts the NUL byte into the
    // searched set; without it the literal would end before that byte.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\\:\0", 4)) == std::string::npos;
}

// insert_record commands refused in a row on this connection's thread: the
// first refusal is logged with its reason, the rest only counted, and the
// run's length is logged when it ends (an accepted command or the end of
// the connection).
thread_local int t_refusals = 0;
thread_local int t_refusal_error = 0;

std::atomic<int64_t> g_refused_commands{0};
std::atomic<int64_t> g_refusal_runs{0};

void note_reply(int error) {
    if (error != 0) {
        if (t_refusals == 0) {
            log("handle_json_command: insert_record refused, error(%d); refusals in a row are "
                "counted until one is accepted",
                error);
            ++g_refusal_runs;
        }
        ++t_refusals;
        ++g_refused_commands;
        t_refusal_error = error;
        return;
    }
    if (t_refusals > 1)
        log("handle_json_command: %d insert_record refused in a row, last error(%d)", t_refusals,
            t_refusal_error);
    t_refusals = 0;
}

void end_refusal_run() {
    note_reply(0);
}

// What became of one handed-over object.
struct Handled {
    int error = 0;       // non-zero: the slave must keep it
    uint64_t batch = 0;  // the writer batch holding it (0: none or written at once)
    // False with error 0 means dropped for good: the slave gets its acknowledgement and nothing
    // goes into the resend memory.
    bool stored = false;
};

// An empty path stands for a record without a picture. Reads rec.command, so it must run before
// the command is handed over.
std::string picture_of(const SyncRecord& rec, int cam_idx, const struct tm& t) {
    if (rec.snapshot_64.empty()) {
        log("handle_json_command: NO snapshot attachement");
        return "";
    }
    return save_snapshot(rec.command->device_id, cam_idx, t, rec.snapshot_name, rec.snapshot_64);
}

// Moves the command out of the record, which is empty afterwards. The cast is unchecked: the
// caller picks Command by obj_type, and the two must agree.
template <typename Command>
std::unique_ptr<Command> take(SyncRecord& rec) {
    return std::unique_ptr<Command>(static_cast<Command*>(rec.command.release()));
}

// Queues (or writes) one mapped record; rc is the submit's status. A queued
// command carries the object's key, which the writer stores with it.
Handled store_record(SyncRecord& rec, int64_t key) {
    Handled h;
    int32_t rc = 0;
    if (rec.command) rec.command->origin_hash = key;
    switch (rec.obj_type) {
        case SYNC_OBJ_FACE: {
            auto* face = static_cast<FaceRecordCommand*>(rec.command.get());
            // The master's own switch discards its slaves' faces as it
            // discards the host's: no face log row, no picture kept.
            if (config()->disable_face_log != 0) {
                log("handle_json_command: face log disabled, face(%s) discarded",
                    face->face_uuid.c_str());
                return h;
            }
            if (face->group != FACE_GROUP_UNKNOWN) {
                FaceExtraData known = tlx_query_face_extra_data8(face->face_uuid);
                if (known.valid == 0) {
                    // The engine cannot look the face up now: keep it on the slave.
                    h.error = kReplyNotOpen;
                    return h;
                }
                if (known.group_id == FACE_GROUP_UNKNOWN) {
                    log("handle_json_command: face(%s) not known, skipped",
                        face->face_uuid.c_str());
                    return h;
                }
                // The master's registry changes only through its own
                // enrolment: the record carries the group and identity the
                // master knows the face by, not the slave's.
                face->group = static_cast<uint16_t>(known.group_id);
                face->identity = known;
                face->identity_fetched = true;
            }
            face->snapshot_path = picture_of(rec, face->cam_idx, to_tm(face->time));
            rc = face_submit(static_cast<FaceRecordCommand*>(rec.command.release()));
            break;
        }
        case SYNC_OBJ_DEVICE_INFO:
            rc = tlx_device_info_update8(&rec.device);
            h.error = rc == 0 ? 0 : kReplyNotOpen;
            h.stored = rc == 0;
            return h;
        case SYNC_OBJ_CAMERA_INFO:
            rc = tlx_cam_info_update8(&rec.camera);
            h.error = rc == 0 ? 0 : kReplyNotOpen;
            h.stored = rc == 0;
            return h;
        case SYNC_OBJ_SYS_LOG:
            rc = sys_log_submit(take<SysLogCommand>(rec));
            break;
        case SYNC_OBJ_PEOPLE_COUNT:
            rc = people_count_queue(take<PeopleCountCommand>(rec));
            break;
        case SYNC_OBJ_SUSPECT: {
            auto* alarm = static_cast<SuspectCommand*>(rec.command.get());
            if (!rec.snapshot_64.empty()) log("handle_json_command: has snapshot attachement");
            alarm->snapshot = picture_of(rec, alarm->cam_idx, alarm->time);
            rc = suspect_submit(take<SuspectCommand>(rec));
            break;
        }
        case SYNC_OBJ_QUEUE_STAT:
            rc = queue_stat_submit(take<QueueStatCommand>(rec));
            break;
        case SYNC_OBJ_OOS:
            rc = oos_submit(take<OosCommand>(rec));
            break;
        case SYNC_OBJ_HEATMAP:
            rc = heatmap_submit(take<HeatmapCommand>(rec));
            break;
        case SYNC_OBJ_HUMAN_COUNT:
            rc = human_count_submit(take<HumanCountCommand>(rec));
            break;
        case SYNC_OBJ_HUMAN_REGION_INFO:
            rc = human_region_info_submit(take<HumanRegionInfoCommand>(rec));
            break;
        default:
            return h;
    }
    if (rc != 0) {
        if (t_refusals == 0)
            log("handle_json_command: obj_type(%d) refused by the command queue(%d)", rec.obj_type,
                rc);
        h.error = kReplyRefused;
        return h;
    }
    h.batch = last_queued_batch();
    h.stored = true;
    return h;
}

// The device an object comes from, for the own-id test and the resend memory.
std::string device_of(const SyncRecord& rec) {
    // These two types keep their data in their own structs instead of a command. Must be called
    // before store_record, which empties rec.command.
    if (rec.obj_type == SYNC_OBJ_DEVICE_INFO) return rec.device.device_id;
    if (rec.obj_type == SYNC_OBJ_CAMERA_INFO) return rec.camera.device_id;
    return rec.command ? rec.command->device_id : std::string();
}

// Handles every record; the reply's error: 0 when each is stored (its batch
// committed), ignored or refused for good; non-zero when any must be sent again.
int insert_records(const Json::Value& records) {
    if (!engine_is_open()) {
        if (t_refusals == 0) log("handle_json_command: database not open, records not taken");
        return kReplyNotOpen;
    }
    prune_received();
    SyncServerTimings t = timings();
    std::string own_id = engine_device_id();
    int error = 0;
    // Batches to wait for, with the objects stored in them.
    std::map<uint64_t, std::vector<ObjectKey>> waits;
    Json::ArrayIndex count = records.isArray() ? records.size() : 0;
    for (Json::ArrayIndex i = 0; i < count && error == 0; ++i) {
        const Json::Value& obj = records[i];
        SyncRecord rec;
        std::string why;
        int mapped = sync_object_to_record(obj, &rec, &why);
        if (mapped == SYNC_MAP_IGNORED) continue;
        if (mapped != SYNC_MAP_RECORD) {
            log("handle_json_command: record refused(%s)", why.c_str());
            continue;
        }
        std::string device = device_of(rec);
        count_received(device);
        if (!own_id.empty() && device == own_id) {
            log("handle_json_command: obj_type(%d) claims the master's own device id, refused",
                rec.obj_type);
            continue;
        }
        // Device and camera rows are written at once and idempotent: a resend
        // just writes them again.
        bool at_once = rec.obj_type == SYNC_OBJ_DEVICE_INFO || rec.obj_type == SYNC_OBJ_CAMERA_INFO;
        ObjectKey key{device, content_key(sync_json_text(obj))};
        uint64_t batch = 0;
        if (!at_once && pending_batch(key, &batch)) {
            int state = wait_batch_committed(batch, t.commit_ms);
            if (state < 0) {
                error = kReplyNotCommitted;
                continue;
            }
            forget_pending(key);
            if (state == 1) {
                log("handle_json_command: obj_type(%d) already stored, acknowledged", rec.obj_type);
                continue;
            }
        } else if (!at_once) {
            // An object carrying the slave's number of it is one delivery
            // whatever its content: remembered for the whole week. One
            // without (an older slave) is known by its content only, which
            // an equal record shares: remembered for a short window.
            bool identified = obj.isMember("obj_idx");
            int seen =
                received_before(key, identified ? kSyncResendMemorySec : kSyncContentResendSec);
            if (seen == 1) {
                log("handle_json_command: obj_type(%d) already stored, acknowledged", rec.obj_type);
                continue;
            }
            if (seen < 0) {
                error = kReplyNotOpen;
                continue;
            }
        }
        Handled h = store_record(rec, key.second);
        if (h.error != 0) {
            error = h.error;
        } else if (h.stored && h.batch != 0) {
            remember_pending(key, h.batch);
            waits[h.batch].push_back(key);
        }
    }
    int64_t deadline = tick_ms() + t.commit_ms;
    for (const auto& w : waits) {
        int64_t left = std::max<int64_t>(0, deadline - tick_ms());
        int state = wait_batch_committed(w.first, static_cast<int>(left));
        // A batch seen finishing needs no memory here: committed, its rows in
        // SYNC_RECEIVED answer a resend; rolled back, nothing was stored.
        if (state >= 0)
            for (const ObjectKey& key : w.second) forget_pending(key);
        if (state == 1) continue;
        if (t_refusals == 0)
            log("handle_json_command: records of batch %llu %s",
                static_cast<unsigned long long>(w.first),
                state == 0 ? "not committed" : "not committed in time");
        error = kReplyNotCommitted;
    }
    return error;
}

int send_json(const SyncClient& client, const std::string& text) {
    return frame_send_master_text(client.fd, text) == 0 ? 0 : -1;
}

// The payload as logged (the sink keeps the first 2047 bytes of a line): a
// login's password never reaches the log.
void log_payload(const Json::Value& root, const std::string& text) {
    const Json::Value& p = root["param"];
    // A password in the param object of any command is masked, not just that of a login.
    if (root["cmd"] == "login" || (p.isObject() && p.isMember("password"))) {
        // Masked in a copy, as the caller still needs the real password for the login.
        Json::Value shown = root;
        if (shown["param"].isObject()) shown["param"]["password"] = "***";
        log("client_thread_proc: json payload: %s", sync_json_text(shown).c_str());
        return;
    }
    log("client_thread_proc: json payload: %s", text.substr(0, 2047).c_str());
}

// ---- Threads -----------------------------------------------------------------------------

void client_thread_proc(std::shared_ptr<Connection> conn) {
    ServerState& s = ss();
    SyncClient& client = conn->client;
    log("client_thread_proc: **** Thread %s(%d) Startup ****", "client_thread_proc",
        static_cast<int>(gettid()));
    SyncServerTimings t;
    SyncServerLimits l;
    {
        // The accept thread has put the connection in the list, its thread
        // in place and the status file rewritten before this lock is free.
        std::lock_guard<std::mutex> lock(s.mu);
        t = s.timings;
        l = s.limits;
    }
    int64_t last = tick_ms();
    std::string payload;
    while (!s.stop.load()) {
        int64_t now = tick_ms();
        if (now - last > t.idle_ms) {
            log("client_thread_proc: KeepAlive Timeout");
            break;
        }
        if (!client.logged_in.load() && now - client.accepted_ms > t.login_ms) {
            log("client_thread_proc: no login within %d ms", t.login_ms);
            break;
        }
        // A large frame's buffer is not kept for the next one.
        if (payload.capacity() > (1u << 20)) std::string().swap(payload);
        payload.clear();
        uint64_t cap = client.logged_in.load() ? kFrameMaxPayload : l.login_frame;
        int op = wait_cmd(client.fd, t.slice_ms, payload, cap, t.frame_ms);
        if (op == 0) continue;
        if (op < 0) break;
        last = tick_ms();
        if (payload.empty()) continue;
        if (op == kFrameText) {
            client.client_type = 0;
            if (handle_json_command(client, payload) < 0) break;
            log("client_thread_proc: end json command");
        } else if (op == kFrameBinary) {
            log("client_thread_proc: bin payload, sz(%d bytes)", static_cast<int>(payload.size()));
            if (handle_binary_command(client, payload) < 0) break;
        }
    }
    end_refusal_run();
    {
        std::lock_guard<std::mutex> lock(s.mu);
        s.clients.remove(conn);
        s.finished.push_back(std::move(conn->thread));
        write_status_locked(s);
        close_socket(client.fd);
        client.fd = -1;
    }
    s.changed.notify_all();
    log("client_thread_proc: End");
}

void join_finished(ServerState& s) {
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(s.mu);
        // Taken out under the lock but joined outside it, so nobody is held up while an ending
        // thread does its last notify and log line.
        done.swap(s.finished);
    }
    for (std::thread& th : done)
        if (th.joinable()) th.join();
}

// Takes one waiting connection; false when none was waiting.
bool accept_one(ServerState& s, int listen_fd) {
    struct sockaddr_in peer;
    socklen_t len = sizeof peer;
    int fd = accept4(listen_fd, reinterpret_cast<struct sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) return false;
    set_nonblocking(fd, false);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int sndbuf = 524288;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
    log("accept_thread_proc: client in");
    auto conn = std::make_shared<Connection>();
    char text[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    conn->client.fd = fd;
    conn->client.addr = text;
    conn->client.port = ntohs(peer.sin_port);
    conn->client.accepted_ms = tick_ms();
    std::lock_guard<std::mutex> lock(s.mu);
    if (static_cast<int>(s.clients.size()) >= s.limits.max_clients) {
        log("accept_thread_proc: %d connections already, %s:%d refused", s.limits.max_clients, text,
            conn->client.port);
        close_socket(fd);
        return true;
    }
    // Connections that have not logged in make room for a new one, oldest
    // first, so a flood of them cannot keep a slave out.
    int pending = 0;
    std::shared_ptr<Connection> oldest;
    for (const auto& c : s.clients) {
        if (c->client.logged_in.load() || c->ending) continue;
        ++pending;
        if (!oldest) oldest = c;
    }
    if (pending >= s.limits.max_pending && oldest) {
        log("accept_thread_proc: %d connections not logged in, the oldest(%s:%d) ends", pending,
            oldest->client.addr.c_str(), oldest->client.port);
        shutdown_socket(oldest->client.fd);
        oldest->ending = true;
    }
    s.clients.push_back(conn);
    try {
        conn->thread = std::thread(client_thread_proc, conn);
    } catch (const std::exception& e) {
        log("accept_thread_proc: can not start a client thread: %s", e.what());
        s.clients.remove(conn);
        close_socket(fd);
        return true;
    }
    write_status_locked(s);
    return true;
}

void accept_thread_proc(int listen_fd) {
    ServerState& s = ss();
    log("accept_thread_proc: start");
    while (!s.stop.load()) {
        join_finished(s);
        int w = wait_socket(listen_fd, false, 100);
        if (w <= 0 || s.stop.load()) continue;
        // Every connection waiting is taken before the next wait, a bounded
        // number at a time so a stop is still seen at once.
        for (int i = 0; i < 256 && !s.stop.load(); ++i)
            if (!accept_one(s, listen_fd)) break;
    }
    join_finished(s);
    log("accept_thread_proc: end");
}

void register_sync_server_hooks() {
    EngineHooks& hooks = engine().hooks;
    hooks.start_sync_server = [](const Config& cfg) {
        SyncConf c;
        c.port = cfg.master.port;
        c.listen_backlog = cfg.master.listen_backlog;
        c.username = cfg.master.username;
        c.password = cfg.master.password;
        StartSyncDBSvr(c);
    };
    hooks.stop_sync_server = [] { StopSyncDBSvr(); };
    hooks.store_origin = store_received;
    set_face_cache_refresh_hook(extra_cache_refresh);
    register_stats_source(fill_server_stats);
    register_device_stats_source(device_stats);
}

// Its initialiser runs the registration at program start; the comma expression supplies the value,
// and the constant itself is not read.
[[maybe_unused]] const bool registered = (register_sync_server_hooks(), true);

}  // namespace

// ---- Handlers ----------------------------------------------------------------------

int handle_json_command(SyncClient& client, const std::string& text) {
    Json::Value root;
    if (!sync_json_parse(text, &root) || !root.isObject()) {
        log("client_thread_proc: json payload: (not a JSON object, %d bytes)",
            static_cast<int>(text.size()));
        return -1;
    }
    log_payload(root, text);
    const Json::Value& cmd = root["cmd"];
    std::string name = cmd.isString() ? cmd.asString() : "";
    if (name == "login") {
        const Json::Value& p = root["param"];
        const Json::Value& user = p.isObject() ? p["user"] : Json::Value();
        const Json::Value& pass = p.isObject() ? p["password"] : Json::Value();
        Credentials c = credentials();
        bool user_ok = same_secret(user.isString() ? user.asString() : "", c.username);
        bool pass_ok = same_secret(pass.isString() ? pass.asString() : "", c.password);
        bool ok = user.isString() && pass.isString() && user_ok && pass_ok;
        if (ok) {
            client.logged_in = true;
            client.failed_logins = 0;
            write_status();
            return send_json(client, reply_text(0, "ok"));
        }
        if (send_json(client, reply_text(1, "invalid username or password")) != 0) return -1;
        SyncServerLimits l;
        {
            std::lock_guard<std::mutex> lock(ss().mu);
            l = ss().limits;
        }
        if (++client.failed_logins >= l.max_failed_logins) {
            log("handle_json_command: %d failed logins, connection closed", client.failed_logins);
            return -1;
        }
        return 0;
    }
    if (name == "get_time" || name == "insert_record") {
        if (!client.logged_in.load()) {
            log("handle_json_command: %s before login", name.c_str());
            return -1;
        }
        if (name == "get_time") {
            int64_t now = time(nullptr);
            log("handle_json_command: (master)master time: %d", static_cast<int>(now));
            std::string reply = reply_text(0, "ok", now);
            log("handle_json_command: (master) %s", reply.c_str());
            return send_json(client, reply);
        }
        const Json::Value& p = root["param"];
        int error = insert_records(p.isObject() ? p["records"] : Json::Value());
        note_reply(error);
        return send_json(client, error == 0 ? reply_text(0, "ok")
                                            : reply_text(error, "records not stored, send again"));
    }
    log("handle_json_command: Unknown Command");
    return -1;
}

int handle_binary_command(SyncClient& client, const std::string& b) {
    // Must come before the command is read at offset 8.
    if (b.size() < kBinHeader) return -1;
    uint32_t command = get_u32(b, 8);
    switch (command) {
        case RDB_CMD_LOGIN:
            if (b.size() < kLoginRequest) return -1;
            return binary_login(client, b);
        case RDB_CMD_COMPARE_FACE:
            // The order matters: the fixed part must be there before the size at 24 is read, and
            // the size is capped before it is added. A feature of 1000 bytes needs a message of at
            // least 1028.
            if (b.size() < kCompareFixed || get_u32(b, 24) > kFfcFeatureMax ||
                b.size() < kCompareFixed + get_u32(b, 24))
                return -1;
            return compare_face(client, b);
        case RDB_CMD_GET_GROUPS:
            return get_groups(client);
        default:
            log("handle_binary_command: unknown command(%d)", static_cast<int>(command));
            return -1;
    }
}

void set_sync_server_credentials(const std::string& username, const std::string& password) {
    ServerState& s = ss();
    std::lock_guard<std::mutex> lock(s.mu);
    // Applies to later logins; connections already logged in stay so. StartSyncDBSvr also compares
    // a new configuration with these values.
    s.creds = Credentials{username, password};
}

void clear_sync_resend_memory() {
    PendingMemory& m = pending_memory();
    std::lock_guard<std::mutex> lock(m.mu);
    m.batches.clear();
    m.swept_size = 0;
}

// ---- Pictures ------------------------------------------------------------------------------

std::string save_snapshot(const std::string& device_id, int cam_idx, const struct tm& time,
                          const std::string& snapshot_name, const std::string& snapshot_64) {
    if (!single_component(device_id) || !single_component(snapshot_name)) {
        log("save_snapshot: device id or picture name is not a plain name, picture not stored");
        return "";
    }
    char sub[48];
    snprintf(sub, sizeof sub, "Cam%02d/%02d%02d", cam_idx, time.tm_mon + 1, time.tm_mday);
    // Under the application directory wherever the database file lives.
    std::string folder = path_join(path_join(path_join(app_dir(), "DB/Face"), device_id), sub);
    std::string path = path_join(folder, snapshot_name);
    if (path.size() > 259) {
        log("save_snapshot: picture path of %d characters too long, picture not stored",
            static_cast<int>(path.size()));
        return "";
    }
    log("save_snapshot: Create Folder: %s", folder.c_str());
    make_folders(folder);
    log("save_snapshot: Create File: %s", path.c_str());
    if (!write_whole_file(path, base64_decode(snapshot_64)))
        log("save_snapshot: can not write %s", path.c_str());
    return path;
}

// ---- Server lifecycle -------------------------------------------------------------------------

int create_listen_socket(int port) {
    return create_listen_socket(port, kSyncListenBacklog);
}

int create_listen_socket(int port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    int one = 1;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
        log("create_listen_socket: Set socket SO_REUSEADDR fail. errno: %d", errno);
        close_socket(fd);
        return -1;
    }
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    if (port < 0 || port > 65535 ||
        bind(fd, reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) != 0) {
        log("create_listen_socket: server socket bind to port(%d) fail", port);
        close_socket(fd);
        return -1;
    }
    if (listen(fd, backlog > 0 ? backlog : kSyncListenBacklog) != 0) {
        log("create_listen_socket: server socket listen fail");
        close_socket(fd);
        return -1;
    }
    return fd;
}

namespace {
// Declared ahead for StartSyncDBSvr. The caller holds life_mu and must not hold mu, which is taken
// inside.
int stop_server();
}  // namespace

int StartSyncDBSvr(const SyncConf& conf) {
    ServerState& s = ss();
    std::lock_guard<std::mutex> life(s.life_mu);
    log("StartSyncDBSvr: Start");
    {
        std::lock_guard<std::mutex> lock(s.mu);
        if (s.listen_fd >= 0 && s.has_conf && s.port == conf.port &&
            s.listen_backlog == conf.listen_backlog && s.creds.username == conf.username &&
            s.creds.password == conf.password) {
            log("StartSyncDBSvr: conf not changed");
            return 0;
        }
    }
    stop_server();
    std::lock_guard<std::mutex> lock(s.mu);
    int fd = create_listen_socket(conf.port, conf.listen_backlog);
    if (fd < 0) {
        log("StartSyncDBSvr: create socket fail. err=%d", errno);
        return -1;
    }
    if (conf.password.empty()) log("StartSyncDBSvr: warning, the master's password is empty");
    s.stop = false;
    s.listen_fd = fd;
    s.port = conf.port;
    s.listen_backlog = conf.listen_backlog;
    set_frame_budget(s.pending_limits.frames_in_flight);
    struct sockaddr_in sa;
    socklen_t len = sizeof sa;
    s.bound_port = getsockname(fd, reinterpret_cast<struct sockaddr*>(&sa), &len) == 0
                       ? ntohs(sa.sin_port)
                       : conf.port;
    s.has_conf = true;
    s.creds = Credentials{conf.username, conf.password};
    s.timings = s.pending_timings;
    s.limits = s.pending_limits;
    try {
        s.accept = std::thread(accept_thread_proc, fd);
    } catch (const std::exception& e) {
        log("StartSyncDBSvr: can not start the accept thread: %s", e.what());
        close_socket(fd);
        s.listen_fd = -1;
        s.has_conf = false;
        return -1;
    }
    return 0;
}

int StopSyncDBSvr() {
    std::lock_guard<std::mutex> life(ss().life_mu);
    return stop_server();
}

namespace {

int stop_server() {
    ServerState& s = ss();
    log("StopSyncDBSvr: Start");
    // Set before waiting for the lock, so the loops can already begin to end.
    s.stop = true;
    std::unique_lock<std::mutex> lock(s.mu);
    if (s.listen_fd < 0) {
        log("StopSyncDBSvr: server socket is null, skip.");
        return 0;
    }
    // Wakes the accept thread from its wait; the descriptor stays open until that thread has been
    // joined.
    shutdown_socket(s.listen_fd);
    if (s.accept.joinable()) {
        std::thread accept = std::move(s.accept);
        // The accept thread takes s.mu in join_finished and accept_one, so joining it with the
        // lock held would deadlock. Once it has ended, no new connection can enter the list.
        lock.unlock();
        log("StopSyncDBSvr: Waiting accept thread exit...");
        accept.join();
        log("StopSyncDBSvr: Accept thread exited");
        lock.lock();
    }
    close_socket(s.listen_fd);
    s.listen_fd = -1;
    log("StopSyncDBSvr: Waiting all client exit...");
    // Every receive and send of a connection ends once its socket is shut
    // down, also when the peer has stopped reading; a commit wait ends
    // within its own bound.
    for (const auto& c : s.clients) shutdown_socket(c->client.fd);
    // The bounded wait serves the log line; after it the wait goes on without limit, so no client
    // thread outlives the stop.
    if (!s.changed.wait_for(lock, std::chrono::milliseconds(s.timings.stop_wait_ms),
                            [&] { return s.clients.empty(); })) {
        log("StopSyncDBSvr: %d connections still ending", static_cast<int>(s.clients.size()));
        s.changed.wait(lock, [&] { return s.clients.empty(); });
    }
    // join_finished takes s.mu itself. The list is empty now, so every client thread has already
    // put its handle into finished.
    lock.unlock();
    join_finished(s);
    lock.lock();
    log("StopSyncDBSvr: finish");
    // Clears the configuration and the credentials, so the next start is not skipped as unchanged.
    s.has_conf = false;
    s.port = 0;
    s.creds = Credentials();
    return 0;
}

}  // namespace

// Takes effect at the next start that really restarts the server; an unchanged configuration does
// not.
void set_sync_server_timings(const SyncServerTimings& t) {
    ServerState& s = ss();
    std::lock_guard<std::mutex> lock(s.mu);
    s.pending_timings = t;
}

void set_sync_server_limits(const SyncServerLimits& l) {
    ServerState& s = ss();
    std::lock_guard<std::mutex> lock(s.mu);
    s.pending_limits = l;
}

// Includes connections that have not logged in and those still ending.
int sync_server_connections() {
    ServerState& s = ss();
    std::lock_guard<std::mutex> lock(s.mu);
    return static_cast<int>(s.clients.size());
}

SyncServerCounters sync_server_counters() {
    SyncServerCounters c;
    c.refused_commands = g_refused_commands.load();
    c.refusal_runs = g_refusal_runs.load();
    c.frame_bytes_in_flight = frame_bytes_in_flight();
    return c;
}

int sync_server_port() {
    ServerState& s = ss();
    std::lock_guard<std::mutex> lock(s.mu);
    // The port really bound, or 0 while the server is stopped.
    return s.listen_fd >= 0 ? s.bound_port : 0;
}

}  // namespace tlx
