// Runtime layer shared by every subsystem: the log channel, threads, events,
// locks, local-time text, text conversions, files and folders, identifiers,
// random numbers, the local web server port and socket helpers. Nothing here
// knows about the engine.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Json {
class Value;
}

namespace tlx {

// ---- Logging ---------------------------------------------------------------
// One line per call, printf-style, cut to 2047 bytes. Every message starts
// with the writing function's name and ": ". The sink is chosen by TLX_LOG:
// "syslog" (default), "stderr", "none" or a file path.
void log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Whether a line logged now would be written or captured anywhere; callers
// whose arguments are costly to prepare check it first.
bool log_active();
constexpr size_t kLogMaxLine = 2047;
// Test hook: receives every line (without its line end) in addition to the
// sink. Pass an empty function to remove it.
void set_log_capture(std::function<void(const std::string&)> capture);

// ---- Threads, events, locks ------------------------------------------------
class HalvekThread {
  public:
    HalvekThread() = default;
    ~HalvekThread();
    HalvekThread(const HalvekThread&) = delete;
    HalvekThread& operator=(const HalvekThread&) = delete;
    // Raises std::runtime_error when a thread is already running or cannot be created.
    void start(std::function<void()> body);
    // Waits without time limit for the thread to end.
    void join();
    bool running();
    uint64_t id();
    // The running thread's handle (a default one when none runs), e.g. for
    // reading its CPU clock in a benchmark.
    std::thread::native_handle_type native_handle();

  private:
    std::mutex mu_;
    std::thread thread_;
    uint64_t id_ = 0;
};

// Starts a thread nobody joins. Raises std::runtime_error when it cannot be created.
void start_detached(std::function<void()> body);
// Kernel thread id of the calling thread, for log lines.
int thread_id();

// Runs a stop function when it is destroyed: a static one of these, made
// after what the stop must precede, runs it at exit and when the library is
// unloaded, before the clean-up registered earlier.
class StopAtExit {
  public:
    explicit StopAtExit(void (*stop)()) : stop_(stop) {}
    ~StopAtExit() { stop_(); }
    StopAtExit(const StopAtExit&) = delete;
    StopAtExit& operator=(const StopAtExit&) = delete;

  private:
    void (*stop_)();
};

// A bounded pool for short jobs that may block (posts to a slow peer): at most
// max_threads workers, started as jobs arrive and kept until stop, and at
// most max_pending jobs waiting. A burst beyond that is refused, not queued,
// so it can cost neither threads nor unbounded memory.
class JobPool {
  public:
    JobPool(int max_threads, int max_pending);
    ~JobPool();  // stop()
    JobPool(const JobPool&) = delete;
    JobPool& operator=(const JobPool&) = delete;
    // False when the pool is full or stopped; the job is then not run and
    // the caller says so in its log.
    bool submit(std::function<void()> job);
    // submit, and when the job is refused logs "<tag>: job pool full (<n>
    // waiting, <m> threads), <what> not sent" or "<tag>: job pool stopped,
    // <what> not sent".
    bool post(const char* tag, const char* what, std::function<void()> job);
    // Refuses new jobs, drops the waiting ones (returned), lets running jobs
    // finish and joins every worker. Called again it does nothing.
    size_t stop();
    bool stopped();
    // Waits until no job is waiting or running, up to timeout_ms.
    bool wait_idle(int64_t timeout_ms);
    int threads();
    int peak_threads();
    int pending();      // waiting, not yet running
    int64_t refused();  // submits turned away so far
    int max_threads();
    int max_pending();
    void set_limits(int max_threads, int max_pending);

  private:
    void worker();
    std::mutex mu_;
    std::condition_variable work_cv_;
    std::condition_variable idle_cv_;
    std::deque<std::function<void()>> pending_;
    std::vector<std::thread> workers_;
    int idle_ = 0;
    int running_ = 0;
    int peak_ = 0;
    int64_t refused_ = 0;
    int max_threads_;
    int max_pending_;
    bool stop_ = false;
};

// Manual- or auto-reset event. Waits use the monotonic clock.
class Event {
  public:
    Event(bool manual_reset, bool initially_signalled);
    void set();
    void reset();
    // True when signalled within the time (an auto-reset event is then cleared).
    bool wait(int64_t ms);
    bool is_set();

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool manual_;
    bool signalled_;
};

// Readers-writer lock: readers count themselves in; a writer holds the
// mutex and waits until the count is zero, so new readers queue behind it.
class RwLock {
  public:
    void reader_enter();
    void reader_leave();
    void writer_enter();
    void writer_leave();

  private:
    std::mutex mu_;
    int readers_ = 0;
};

// Scoped holds of an RwLock: shared for readers, exclusive for the writer.
class SharedHold {
  public:
    explicit SharedHold(RwLock& lock) : lock_(lock) { lock_.reader_enter(); }
    ~SharedHold() { lock_.reader_leave(); }
    SharedHold(const SharedHold&) = delete;
    SharedHold& operator=(const SharedHold&) = delete;

  private:
    RwLock& lock_;
};

class ExclusiveHold {
  public:
    explicit ExclusiveHold(RwLock& lock) : lock_(lock) { lock_.writer_enter(); }
    ~ExclusiveHold() { lock_.writer_leave(); }
    ExclusiveHold(const ExclusiveHold&) = delete;
    ExclusiveHold& operator=(const ExclusiveHold&) = delete;

  private:
    RwLock& lock_;
};

// Milliseconds of the monotonic clock.
int64_t tick_ms();
void sleep_ms(int64_t ms);

// ---- System clock ----------------------------------------------------------
// Sets the wall clock (seconds since 1970 UTC). Only when TLX_ALLOW_SET_CLOCK
// is "1"; otherwise the time is logged and false returned, as when the
// system refuses. Tests inject a setter; an empty one restores the system's.
bool set_system_clock(int64_t utc_seconds);
using ClockSetter = std::function<bool(int64_t utc_seconds)>;
void set_clock_setter(ClockSetter setter);

// ---- Time text ------------------------------------------------------------
// "%04d-%02d-%02d %02d:%02d:%02d" of a broken-down local time, and its
// date alone. The fields are used as supplied; year and month are offset in
// 64 bits, so any int gives its whole value.
std::string format_time(const struct tm& t);
std::string format_date(const struct tm& t);
// Six numbers in that form, normalised through mktime with DST undetermined;
// an all-zero struct tm when the text does not hold all six.
struct tm parse_time(const std::string& text);
// Seconds to add to UTC to get local time now.
long local_offset();

// ---- Text conversions ------------------------------------------------------
// The ANSI code page is the iconv name in TLX_ANSI_CODEPAGE (default UTF-8);
// unmappable characters become '?'. UTF-16 <-> UTF-8 is done here directly.
std::u16string ansi_to_utf16(const std::string& ansi);
std::string utf16_to_ansi(const std::u16string& text);
std::string utf16_to_utf8(const std::u16string& text);
std::u16string utf8_to_utf16(const std::string& text);
std::string ansi_to_utf8(const std::string& ansi);
std::string utf8_to_ansi(const std::string& text);
// NUL-terminated UTF-16 from a caller; null gives an empty string.
std::u16string u16_from(const char16_t* text);
std::u16string u16_from(const uint16_t* text);
// A caller's fixed-width field: at most n units, stopping at the first NUL.
std::string bounded(const char* field, size_t n);
std::u16string bounded(const uint16_t* field, size_t n);
// Cuts UTF-8 text to at most max bytes without splitting a character.
std::string utf8_cut(const std::string& text, size_t max);

// ---- Files and folders -----------------------------------------------------
// The executable's directory, or TLX_APP_DIR; computed once.
const std::string& app_dir();
// Joins with '/', avoiding a doubled separator.
std::string path_join(const std::string& dir, const std::string& name);
// Text before the last '/', or empty when there is none.
std::string dir_part(const std::string& path);
bool file_exists(const std::string& path);  // exists and is not a folder
bool folder_exists(const std::string& path);
int make_folders(const std::string& path);  // 0 or -1
bool delete_file(const std::string& path);
bool move_path(const std::string& from, const std::string& to);
bool copy_file(const std::string& from, const std::string& to);
bool delete_tree(const std::string& path);
// The whole of a regular file, in binary. Anything else at the path (a FIFO,
// a device, a folder) is refused without blocking and logged as unreadable.
// False, with out empty, when the file is missing, not regular or unreadable.
bool read_regular_file(const std::string& path, std::string* out);
// As read_regular_file; empty when the file cannot be read.
std::string read_whole_file(const std::string& path);
bool write_whole_file(const std::string& path, const std::string& bytes);
// Writes the bytes to "<path>.tmp" in the same folder, flushes it to disk,
// renames it over the path and flushes the folder, so the path holds either
// what it held before or all of the bytes, whatever moment the process dies.
// false, with the temporary file removed, when a step fails.
bool write_file_atomically(const std::string& path, const std::string& bytes);
// An exclusive advisory lock (flock) on a file, held while the object lives
// and released by the kernel when the process dies, so a killed holder never
// blocks the next one. The file holds the holder's pid as text.
class ExclusiveFileLock {
  public:
    enum Result { kTaken, kHeld, kError };
    ExclusiveFileLock() = default;
    ~ExclusiveFileLock();
    ExclusiveFileLock(const ExclusiveFileLock&) = delete;
    ExclusiveFileLock& operator=(const ExclusiveFileLock&) = delete;
    // Creates the file when needed and tries the lock without waiting:
    // kHeld when another holder has it (holder_pid then gets the pid it
    // wrote, or 0 when unknown), kError when the file cannot be opened
    // or locked (errno tells why).
    Result take(const std::string& path, long* holder_pid);
    void release();
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

// Size in bytes; -1 when the path cannot be queried or is not a file.
int64_t file_size(const std::string& path);
// Modification time in whole seconds; false when the file cannot be queried.
bool file_mtime(const std::string& path, int64_t* seconds);
// Free megabytes of the folder's disk, -1 when the query fails. Goes
// through the injectable provider so tests can simulate a full disk.
int64_t free_space_mb(const std::string& folder);
using FreeSpaceProvider = std::function<int64_t(const std::string& folder)>;
void set_free_space_provider(FreeSpaceProvider provider);  // empty restores statvfs

// ---- Identifiers and random numbers ---------------------------------------
// New uuids as 36 lower-case characters with hyphens. Random ones (version
// 4), or time-ordered ones (version 7: the time in milliseconds, then 74
// random bits), whose texts sort by creation time, so that an index keyed
// by them takes new ones at one place instead of all over its pages.
enum class UuidKind { random, time_ordered };
std::string new_uuid(UuidKind kind = UuidKind::random);
bool is_uuid_text(const std::string& text);  // hex digits and hyphens, 36 long
// lower + (random mod (upper - lower)), redrawn while outside [lower, upper];
// lower when upper == lower.
int random_between(int upper, int lower);
// Bytes from the operating system's cryptographic source.
bool secure_random(void* out, size_t n);

// ---- Local web server port -------------------------------------------------
// Port of the first "Listen" line of Apache/conf/httpd.conf in the
// application directory; kept once found, 0 (and re-read later) otherwise.
int get_httpd_port();
void reset_httpd_port_for_tests();

// ---- Sockets (IPv4 TCP/UDP) -------------------------------------------------
// First IPv4 address in network byte order, 0 on failure; writes the dotted
// text into out (bounded by out_size) when given.
uint32_t resolve_host(const char* host, char* out, size_t out_size);
bool set_recv_timeout(int fd, int ms);
bool set_nonblocking(int fd, bool on);
// Waits until fd is readable (or writable); 1 ready, 0 time-out, -1 error.
// A negative timeout waits without limit.
int wait_socket(int fd, bool for_write, int timeout_ms);
// Sends everything (MSG_NOSIGNAL) within timeout_ms: a peer that stops
// reading cannot hold the sender longer. Returns the length, or -1 on error
// or time-out (errno ETIMEDOUT).
constexpr int kSendTimeoutMs = 10000;
ssize_t send_all(int fd, const void* data, size_t len, int timeout_ms = kSendTimeoutMs);
// Receives exactly len bytes; the count so far when the peer closes; a
// negative result unchanged. With timeout_ms >= 0 the whole read must end
// within it, otherwise -1 (errno ETIMEDOUT).
ssize_t recv_exact(int fd, void* buf, size_t len, int timeout_ms = -1);
// Why a connect failed: the stage and the errno there (0 when none applies).
struct ConnectFailure {
    enum Stage { none, resolve, create, refused, timeout, wait } stage = none;
    int error = 0;
};
// IPv4 TCP with TCP_NODELAY; non-blocking connect finished with poll and
// SO_ERROR, blocking afterwards; -1 on failure, with why filled when given.
int tcp_connect(const std::string& host, int port, int timeout_ms, ConnectFailure* why = nullptr);
// The connect function's lines for a connect that was refused, timed out or
// could not be waited for ("socketConnect: SocketConnect ..."); nothing for
// the other stages, which their callers name.
void log_connect_failure(const ConnectFailure& why);
// Ends both directions, so a receive blocked on fd in another thread
// returns at once; the descriptor stays open until close_socket.
void shutdown_socket(int fd);
void close_socket(int fd);

// ---- JSON --------------------------------------------------------------------
// The one JSON writer: members in ascending order of their names, raw UTF-8.
// Compact is the form of every message unless its peer asks for the styled
// (indented) one.
enum class JsonForm { compact, styled };
std::string json_write(const Json::Value& value, JsonForm form = JsonForm::compact);
// Parses text into *out; false (and *out null) when it is not one JSON value.
bool json_parse(const std::string& text, Json::Value* out);

// ---- WebSocket client (RFC 6455, ws:// only) -------------------------------
// A small blocking client for one thread at a time: every call runs the
// connection's own event loop for a bounded time. The connect, the opening
// handshake and every send are bounded, so a peer that stops reading can
// never hold the caller; frames are read all the time, so pings from the
// peer are answered while the caller waits for something else.
constexpr int32_t kWsText = 1;
constexpr int32_t kWsBinary = 2;
constexpr int32_t kWsPing = 9;
constexpr size_t kWsMessageMax = 1u << 20;  // longer messages from the peer end the connection

struct WsMessage {
    int32_t type = kWsText;  // kWsText, kWsBinary, or kWsPing (payload at most 125 bytes)
    std::string data;
};

struct WsOptions {
    int connect_ms = 3000;  // the TCP connect, and then the handshake
    int send_ms = 5000;     // each message sent
    // Set by another thread to end any wait at once (the call then fails).
    const std::atomic<bool>* abort = nullptr;
};

struct WsConnection;

// url is "ws://host:port/path" (path optional). Null when the url is not
// of that form, or the connect or the handshake fails or takes too long.
WsConnection* libws_connect(const std::string& url, const WsOptions& options = WsOptions());
// 0 when the whole message was sent; -1 otherwise, and the connection is
// then closed (later calls fail at once).
int libws_send(WsConnection* conn, const WsMessage& message);
// 0 when a text or binary message arrived within timeout_ms (moved into
// *out, oldest first); 1 when none did; -1 when the connection has ended.
int libws_recv(WsConnection* conn, int timeout_ms, WsMessage* out);
// Sends a close frame (briefly bounded), closes the socket and frees the
// connection; null is ignored.
void libws_close(WsConnection* conn);

}  // namespace tlx
