// The senders: each turns one notification or export job into a form POST
// to the local web application and logs the answer. The web application
// delivers the chat, push or mail message itself.
#include <json/json.h>

#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "notify/notify.h"

namespace tlx {
namespace {

constexpr const char* kNotifyPath = "/api/notify/notify.php";
constexpr const char* kExportPath = "/jobs/export_human.php";

// The call blocks until curl_do_request returns. Nothing is thrown or returned as a status here,
// so callers learn of a failed request only from the codes in the response.
HttpResponse post_form(const char* path, std::map<std::string, std::string> fields) {
    HttpRequest req;
    req.kind = HTTP_POST_FORM;
    req.url = local_web_url(path);
    req.fields = std::move(fields);
    // Loaded for each request, so a changed timeout applies from the next post on.
    req.timeout_ms = notify_settings().timeout_ms.load();
    // The request gets the address of the shared stop flag, not a copy of its value, so a stop
    // raised while the transfer is running can still be seen.
    req.cancel = &notify_stopping();
    HttpResponse rsp;
    curl_do_request(req, rsp);
    return rsp;
}

void log_reply(const char* tag, const char* what, const HttpResponse& rsp) {
    log("%s: %s notify rep: curl_code(%d) http_code(%d) body(%s)", tag, what, rsp.curl_code,
        rsp.http_code, rsp.body.c_str());
}

}  // namespace

// Both fields come from one clock reading, so the epoch seconds and the local broken-down time
// describe the same second.
void CondNotify::stamp_now() {
    time_t now = ::time(nullptr);
    time_sec = static_cast<int64_t>(now);
    localtime_r(&now, &time);
}

// Nothing is put between port and path, so path must begin with a slash. The port is asked for on
// every call rather than kept.
std::string local_web_url(const char* path) {
    return "http://127.0.0.1:" + std::to_string(get_httpd_port()) + path;
}

// Builds the event in two forms: the posted one carries the encoded Wiegand code and ends in a
// newline, while the log form gives only the code's length and has no newline.
std::string notify_event_json(const CondNotify& n, bool for_log) {
    Json::Value ev(Json::objectValue);
    ev["cam_idx"] = n.cam_idx;
    ev["dev_id"] = n.dev_id;
    ev["face_name"] = n.face_name;
    ev["face_uuid"] = n.face_uuid;
    ev["group_id"] = n.group_id;
    ev["group_name"] = n.group_name;
    Json::Value human(Json::objectValue);
    human["in_count"] = n.in_count;
    human["out_count"] = n.out_count;
    // In 64 bits: counts at the ends of int32 must not overflow the difference.
    int64_t stay = static_cast<int64_t>(n.in_count) - n.out_count;
    // Never negative: 5 in and 3 out give 2, but 3 in and 5 out give 0 instead of -2.
    human["stay_count"] = static_cast<Json::Int64>(stay > 0 ? stay : 0);
    human["threshold"] = n.threshold;
    ev["human"] = human;
    ev["id"] = n.id;
    ev["id2"] = n.id2;
    ev["ip"] = n.ip;
    // A negative index means the event has no region, and the whole object is then left out. Index
    // 0 is a valid region.
    if (n.region_idx >= 0) {
        Json::Value oos(Json::objectValue);
        oos["region_idx"] = n.region_idx;
        ev["oos"] = oos;
    }
    // The same rule as for the region: without a queue index, the length and times are not sent
    // either.
    if (n.queue_idx >= 0) {
        Json::Value queue(Json::objectValue);
        queue["checkout_time"] = n.checkout_time;
        queue["queue_idx"] = n.queue_idx;
        queue["queue_length"] = n.queue_length;
        queue["waiting_time"] = n.waiting_time;
        ev["queue"] = queue;
    }
    ev["snapshot_path"] = n.snapshot_path;
    ev["system_event"] = n.system_event;
    ev["time_str"] = format_time(n.time);
    ev["vmac"] = n.vmac;
    // The code is raw bytes that need not be valid text, hence base64 in the post. A code of 4
    // bytes is logged as "(4 bytes)".
    if (!n.wiegand_code.empty()) {
        ev["wiegand_code"] = for_log ? "(" + std::to_string(n.wiegand_code.size()) + " bytes)"
                                     : base64_encode(n.wiegand_code);
    }
    return for_log ? json_write(ev) : json_write(ev) + "\n";
}

void msg_app_notify(const CondNotify* n, const std::string& target) {
    if (n == nullptr) return;
    log("msg_app_notify: idx:%d", n->idx);
    log("msg_app_notify: msg:%s", utf8_to_ansi(n->msg).c_str());
    log("msg_app_notify: event:%s", notify_event_json(*n, true).c_str());
    // The event is built a second time here because the logged form lacks the code itself. The
    // message is posted as UTF-8; only the log line above converts it.
    HttpResponse rsp = post_form(kNotifyPath, {{"event", notify_event_json(*n)},
                                               {"idx", std::to_string(n->idx)},
                                               {"msg", n->msg},
                                               {"target", target}});
    log_reply("msg_app_notify", "LINE", rsp);
}

void fcm_notify(const CondNotify* n) {
    if (n == nullptr) return;
    log("fcm_notify: action_idx:%d", n->action_idx);
    log("fcm_notify: hash_id:%s", n->hash_id.c_str());
    log("fcm_notify: msg:%s", n->msg.c_str());
    log("fcm_notify: event:%s", notify_event_json(*n, true).c_str());
    // The target is fixed to "app" here, whereas msg_app_notify takes it from its caller.
    HttpResponse rsp = post_form(kNotifyPath, {{"action_idx", std::to_string(n->action_idx)},
                                               {"event", notify_event_json(*n)},
                                               {"hash_id", n->hash_id},
                                               {"msg", n->msg},
                                               {"target", "app"},
                                               {"trigger_type", std::to_string(n->trigger_type)}});
    log_reply("fcm_notify", "ORVO", rsp);
}

void email_notify(const CondNotify* n) {
    if (n == nullptr) return;
    log("email_notify: mail:%s", n->mail.c_str());
    log("email_notify: event:%s", notify_event_json(*n, true).c_str());
    // The message text is not part of this post; the web application gets the address field and
    // the event.
    HttpResponse rsp = post_form(
        kNotifyPath, {{"email", n->mail}, {"event", notify_event_json(*n)}, {"target", "mail"}});
    log_reply("email_notify", "EMAIL", rsp);
}

// Unlike the notifications, this posts to the export page and carries no event. The mail text is
// passed on unparsed.
void job_export_human(const std::string& mail_text, const std::string& mode) {
    log("job_export_human: [SCHE]mode(%s) mail_json(%s)", mode.c_str(), mail_text.c_str());
    HttpResponse rsp = post_form(kExportPath, {{"email", mail_text}, {"mode", mode}});
    log("job_export_human: [SCHE]EMAIL notify rep: curl_code(%d) http_code(%d) body(%s)",
        rsp.curl_code, rsp.http_code, rsp.body.c_str());
}

}  // namespace tlx
