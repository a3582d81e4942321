// Notifications over local HTTP: the small libcurl client, the notification
// job record, the senders that post it to the local web application (chat,
// app push, e-mail and the scheduled human-count export), and the bounded
// pool the notification and export jobs run on.
#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <string>

#include "core/util/util.h"

namespace tlx {

// ---- HTTP client ----------------------------------------------------------

enum HttpRequestKind : int32_t {
    HTTP_GET_QUERY = 0,  // GET with the fields as query string
    HTTP_POST_FORM = 1,  // POST of the fields as application/x-www-form-urlencoded
    HTTP_POST_JSON = 2,  // POST of body as application/json
    HTTP_PUT_BUFFER = 3  // PUT of upload_data
};

struct HttpRequest {
    int32_t kind = HTTP_GET_QUERY;
    std::string url;
    std::map<std::string, std::string> headers;  // sent as "name: value"
    std::map<std::string, std::string> fields;   // sent in ascending order of names
    std::string body;
    const void* upload_data = nullptr;
    int32_t upload_size = 0;
    int32_t timeout_ms = 30000;  // whole transfer
    // When given and set, the transfer is abandoned (CURLE_ABORTED_BY_CALLBACK).
    const std::atomic<bool>* cancel = nullptr;
};

struct HttpResponse {
    int32_t curl_code = 2;  // CURLE_FAILED_INIT until a transfer was attempted
    int32_t http_code = 0;  // 0 when the transfer failed
    std::string body;       // the first kHttpMaxResponseBody bytes
};
constexpr size_t kHttpMaxResponseBody = 1 << 20;

// Initialises libcurl (and the TLS library under it) once, before any job
// thread uses it: at the first engine open (through the engine's hook) or the
// first post, whichever comes first, and never from an exit handler.
void http_global_init();

// The libcurl result code: 0 on success. Loopback hosts never go through a
// proxy, whatever http_proxy says.
int curl_do_request(const HttpRequest& req, HttpResponse& rsp);

// ---- Notification jobs ----------------------------------------------------

// One notification: what the event and the action tell the web application.
// Created by an action runner, owned by the job that sends it.
struct CondNotify {
    int32_t idx = 0;
    std::string hash_id;
    std::string msg;  // UTF-8
    int32_t cam_idx = 0;
    std::string face_name, face_uuid, id, id2, group_name;  // UTF-8
    int32_t group_id = 0;
    struct tm time {};     // local time of the action
    int64_t time_sec = 0;  // the same moment in seconds since 1970
    std::string snapshot_path;
    std::string wiegand_code;  // raw bytes; an access credential, never logged
    std::string mail;
    std::string vmac, ip;
    int32_t system_event = -1;
    int32_t region_idx = -1;
    int32_t queue_idx = -1;
    int32_t queue_length = 0, checkout_time = 0, waiting_time = 0;
    std::string dev_id = "00000000-0000-0000-0000-000000000000";
    std::string target;  // "line" or "telegram"
    int32_t threshold = -1;
    int32_t in_count = 0, out_count = 0;
    int32_t action_idx = -1, trigger_type = -1;

    // Sets time and time_sec to now.
    void stamp_now();
};

// The "event" form field: compact JSON, members sorted, line feed at the end.
// for_log replaces the Wiegand code with its length and leaves out the line
// feed, for the senders' "event:" log lines.
std::string notify_event_json(const CondNotify& n, bool for_log = false);

// The senders: one form POST each to the local web application, result
// logged, no retry. Called on notification or export jobs.
void msg_app_notify(const CondNotify* n, const std::string& target);
void fcm_notify(const CondNotify* n);
void email_notify(const CondNotify* n);
// mode "d", "w" or "m"; mail_text is passed through unchanged.
void job_export_human(const std::string& mail_text, const std::string& mode);

// "http://127.0.0.1:<port of the local web server><path>".
std::string local_web_url(const char* path);

// ---- The notification pool ------------------------------------------------

// Settings read by every post and by the pool; tests shorten the time-out.
struct NotifySettings {
    std::atomic<int32_t> timeout_ms{30000};
};
NotifySettings& notify_settings();

constexpr int kNotifyMaxThreads = 4;
constexpr int kNotifyMaxPending = 1024;

// The pool notification and export jobs run on. Never destroyed: it is
// stopped and joined (stop_notify_jobs) at exit or when the library is
// unloaded, before libcurl's and the TLS library's own clean-up runs.
JobPool& notify_pool();

// Runs job on the pool. When the pool is full or stopped the job is not run
// and "<tag>: job pool full (<n> waiting, <m> threads), <what> not sent" or
// "<tag>: job pool stopped, <what> not sent" is logged; returns false.
bool notify_post_job(const char* tag, const char* what, std::function<void()> job);

// Abandons the posts in flight, drops the waiting jobs (logged) and joins the
// workers. Runs when the library is unloaded; idempotent.
void stop_notify_jobs();
// Set while stop_notify_jobs runs: posts in flight give up at once.
const std::atomic<bool>& notify_stopping();

}  // namespace tlx
