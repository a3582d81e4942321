// The HTTP client on libcurl's easy interface: query GETs, form and JSON
// POSTs and buffer PUTs, each with its own handle so jobs share nothing.
#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "core/engine/engine.h"
#include "notify/notify.h"

namespace tlx {
namespace {

// Hosts that must never be reached through a proxy: the posts carry names
// and codes meant only for the machine's own web application.
constexpr const char* kNoProxyHosts = "localhost,127.0.0.1,::1";

// libcurl counts any return other than the full n as a write error and ends the transfer, so n is
// returned even when only part of it is kept. With 1,048,000 bytes held and 16,384 arriving, 576
// are appended, which fills the 1,048,576 limit, and 16,384 is returned.
size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* body = static_cast<std::string*>(user);
    size_t n = size * count;
    if (body->size() < kHttpMaxResponseBody)
        body->append(data, std::min(n, kHttpMaxResponseBody - body->size()));
    return n;  // the rest of an oversized answer is read and dropped
}

// Read position in the caller's buffer, which is borrowed and must stay valid until the transfer
// ends.
struct Upload {
    const char* data;
    size_t size;
    size_t done;
};

size_t on_upload(char* out, size_t size, size_t count, void* user) {
    auto* up = static_cast<Upload*>(user);
    // Capped by both libcurl's buffer and what is left. Once done reaches size this gives 0, which
    // libcurl takes as the end of the upload.
    size_t n = std::min(size * count, up->size - up->done);
    if (n > 0) memcpy(out, up->data + up->done, n);
    up->done += n;
    return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* cancel = static_cast<const std::atomic<bool>*>(user);
    // A non-zero return makes curl_easy_perform stop with CURLE_ABORTED_BY_CALLBACK.
    return cancel->load() ? 1 : 0;
}

// "a=1&b=2" with every value escaped; names are ours and go as they are.
std::string field_string(CURL* curl, const std::map<std::string, std::string>& fields) {
    std::string out;
    // The map yields names in ascending order: b="x y" and a="1&2" become "a=1%262&b=x%20y".
    for (const auto& [name, value] : fields) {
        if (!out.empty()) out += '&';
        out += name;
        out += '=';
        char* esc = curl_easy_escape(curl, value.data(), static_cast<int>(value.size()));
        if (esc) {
            out += esc;
            curl_free(esc);
        }
    }
    return out;
}

}  // namespace

void http_global_init() {
    // Job threads may arrive here together; call_once makes the later ones wait until the first
    // has finished initialising.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {
[[maybe_unused]] const bool registered = (engine().hooks.network_init = http_global_init, true);
}  // namespace

int curl_do_request(const HttpRequest& req, HttpResponse& rsp) {
    http_global_init();
    // Clears what an earlier request left, so an early return reports CURLE_FAILED_INIT, status 0
    // and an empty body.
    rsp = HttpResponse{};
    CURL* curl = curl_easy_init();
    if (curl == nullptr) {
        log("curl_do_request: curl error code: %d", static_cast<int>(CURLE_FAILED_INIT));
        return CURLE_FAILED_INIT;
    }
    struct curl_slist* headers = nullptr;
    if (req.kind == HTTP_POST_JSON)
        headers = curl_slist_append(headers, "Content-Type: application/json");
    for (const auto& [name, value] : req.headers)
        headers = curl_slist_append(headers, (name + ": " + value).c_str());

    std::string fields;
    if (req.kind == HTTP_GET_QUERY || req.kind == HTTP_POST_FORM)
        fields = field_string(curl, req.fields);
    std::string url = req.url;
    // The "?" is added unconditionally, so req.url has to come without a query of its own.
    if (req.kind == HTTP_GET_QUERY && !fields.empty()) url += "?" + fields;

    std::string body;
    // A null pointer or a negative size becomes an empty upload; cast directly, -1 would turn into
    // a huge size_t.
    Upload upload{static_cast<const char*>(req.upload_data),
                  req.upload_data && req.upload_size > 0 ? static_cast<size_t>(req.upload_size) : 0,
                  0};
    // Keeps libcurl from using signals for time-outs, which are process-wide and unsuitable on job
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_NOPROXY, kNoProxyHosts);
    if (headers) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout_ms));
    if (req.cancel) {
        curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
        curl_easy_setopt(curl, CURLOPT_XFERINFODATA, req.cancel);
        // Progress reporting is off by default, and on_progress would then not be called.
        curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    }
    switch (req.kind) {
        case HTTP_POST_FORM:
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(fields.size()));
            // libcurl keeps only the pointer, so fields must stay alive and unchanged until the
            // transfer is over.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, fields.c_str());
            break;
        case HTTP_POST_JSON:
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(req.body.size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, req.body.c_str());
            break;
        case HTTP_PUT_BUFFER:
            curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
            curl_easy_setopt(curl, CURLOPT_READFUNCTION, on_upload);
            curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
            curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(upload.size));
            break;
        default:
            break;
    }

    CURLcode code = curl_easy_perform(curl);
    rsp.curl_code = code;
    if (code != CURLE_OK) {
        log("curl_do_request: curl error code: %d", static_cast<int>(code));
    } else {
        // A 404 or 500 also arrives here with CURLE_OK, so callers have to check http_code as well
        // as the result. After a failed transfer, any partial body is discarded.
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        rsp.http_code = static_cast<int32_t>(status);
        rsp.body = std::move(body);
    }
    // The list is not copied by libcurl and may be freed only after the transfer; null is
    // accepted.
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    return code;
}

}  // namespace tlx
