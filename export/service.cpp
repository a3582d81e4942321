// The export's entry points: one pass on a database file, the continuous
// export thread, and the removal of change tracking.
#include "core/config/ini.h"
#include "core/crypto/crypto.h"
#include "core/util/util.h"
#include "export/export.h"
#include "tallyra.h"

namespace tlx {

void read_export_settings(ExportRequest& req) {
    IniFile ini;
    if (!ini.load(path_join(app_dir(), "retail.ini"))) return;
    std::string pw = ini.get("EXPORT", "password", "");
    if (!pw.empty()) req.password = decipher_config_value(pw);
    std::string schema = ini.get("EXPORT", "schema", "");
    if (!schema.empty()) req.schema = schema;
}

namespace {

struct Service {
    std::mutex mu;  // start and stop
    HalvekThread thread;
    Event wake{true, false};
    std::atomic<bool> cancel{false};
    std::atomic<int64_t> passes{0};
};

Service& service() {
    static Service* s = new Service();
    return *s;
}

}  // namespace

int32_t start_export(const ExportRequest& req, int every_sec) {
    if (every_sec < 1 || req.db_path.empty() || req.url.empty()) return TLX_ERR_INVALID_ARG;
    Service& s = service();
    std::lock_guard<std::mutex> hold(s.mu);
    if (s.thread.running()) {
        log("start_export: an export is already running");
        return TLX_ERR_FAILED;
    }
    s.cancel = false;
    s.wake.reset();
    s.passes = 0;
    ExportRequest r = req;
    r.cancel = &s.cancel;
    try {
        s.thread.start([&s, r, every_sec] {
            while (!s.cancel) {
                ExportCounts c;
                int32_t rc = export_pass(r, &c);
                if (rc != 0) log("start_export: pass failed (%d), retried in %d s", rc, every_sec);
                ++s.passes;
                s.wake.wait(int64_t{every_sec} * 1000);
            }
        });
    } catch (std::exception& e) {
        log("start_export: %s", e.what());
        return TLX_ERR_FAILED;
    }
    log("start_export: exporting %s every %d s", req.db_path.c_str(), every_sec);
    return TLX_OK;
}

void stop_export() {
    Service& s = service();
    std::lock_guard<std::mutex> hold(s.mu);
    s.cancel = true;
    s.wake.set();
    s.thread.join();
}

int64_t export_passes_done() {
    return service().passes;
}

namespace {
// Joins the export thread at exit and unload.
StopAtExit g_stop_export(stop_export);

bool request_from(const char* db_path, const char* url, uint32_t flags, ExportRequest& req) {
    if (db_path == nullptr || url == nullptr || *db_path == '\0' || *url == '\0' ||
        (flags & ~static_cast<uint32_t>(TLX_EXPORT_FACE_LOG)) != 0)
        return false;
    req.db_path = db_path;
    req.url = url;
    req.with_face_log = (flags & TLX_EXPORT_FACE_LOG) != 0;
    read_export_settings(req);
    return true;
}
}  // namespace

}  // namespace tlx

using namespace tlx;

extern "C" {

TLX_API int32_t tlx_export_pass(const char* db_path, const char* url, uint32_t flags,
                                TlxExportCounts* out) {
    if (out) *out = TlxExportCounts{};
    ExportRequest req;
    if (!request_from(db_path, url, flags, req)) {
        log("tlx_export_pass: database path and URL required, flags 0 or TLX_EXPORT_FACE_LOG");
        return TLX_ERR_INVALID_ARG;
    }
    ExportCounts c;
    int32_t rc = export_pass(req, &c);
    if (out) *out = TlxExportCounts{c.tables, c.rows, c.full_tables};
    return rc;
}

TLX_API int32_t tlx_export_start(const char* db_path, const char* url, int32_t every_sec,
                                 uint32_t flags) {
    ExportRequest req;
    if (!request_from(db_path, url, flags, req) || every_sec < 1) {
        log("tlx_export_start: database path, URL and an interval of 1 s or more required");
        return TLX_ERR_INVALID_ARG;
    }
    return start_export(req, every_sec);
}

TLX_API int32_t tlx_export_stop(void) {
    stop_export();
    return TLX_OK;
}

TLX_API int32_t tlx_export_untrack(const char* db_path) {
    if (db_path == nullptr || !file_exists(db_path)) {
        log("tlx_export_untrack: no database file");
        return TLX_ERR_INVALID_ARG;
    }
    try {
        CppSQLite3DB db;
        db.open(db_path);
        db.setBusyTimeout(10000);
        return drop_tracking(db) ? TLX_OK : TLX_ERR_DB;
    } catch (CppSQLite3Exception& e) {
        log_db_error("tlx_export_untrack", e);
        return TLX_ERR_OPEN_FAILED;
    }
}

}  // extern "C"
