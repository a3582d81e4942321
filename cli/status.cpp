// The engine's state in words from what it leaves in the application
// directory (the sync status file, sync.db) and the database, for the
// status lines of tallyra run and for tallyra status, which works whether
// the engine runs or not.
#include <json/json.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "cli.h"

namespace tallyra_cli {

namespace {

bool read_json(const std::string& path, Json::Value& v) {
    std::ifstream in(path);
    if (!in) return false;
    std::stringstream ss;
    ss << in.rdbuf();
    Json::CharReaderBuilder b;
    std::string err;
    std::istringstream text(ss.str());
    return Json::parseFromStream(b, text, &v, &err) && v.isObject();
}

std::string slave_words(const Json::Value& st) {
    int state = st.get("state", 0).asInt();
    std::string phase = st.get("phase", "").asString();
    if (state == 2) return "connected";
    if (state == 0) return "stopped";
    if (phase == "refused") return "refused: wrong credentials";
    if (phase == "unreachable") return "master unreachable";
    if (phase == "logging in") return "logging in";
    if (phase == "no login answer") return "logging in: no answer from the master";
    if (phase == "no clock") return "logged in, but the master's clock could not be taken";
    if (st.get("last_error", 0).asInt() == 100) return "refused: wrong credentials";
    return "connecting";
}

// Records each slave device delivered since a time (UTC seconds): the
// master keeps one SYNC_RECEIVED row per object it stored.
std::string delivered_since(const Options& o, int64_t since) {
    struct stat sb;
    if (stat(o.db.c_str(), &sb) != 0) return "";
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(o.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "";
    }
    sqlite3_busy_timeout(db, 2000);
    std::string out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "select r.DEVICE_ID, coalesce(d.DEVICE_NAME, ''), count(*) from "
                           "SYNC_RECEIVED r left join DEVICE_INFO d on d.DEVICE_ID = r.DEVICE_ID "
                           "where r.UTC_TIMESTAMP >= ? group by r.DEVICE_ID order by r.DEVICE_ID",
                           -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_int64(st, 1, since);
        while (sqlite3_step(st) == SQLITE_ROW) {
            std::string id = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
            std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
            out += (out.empty() ? "" : ", ") + id + (name.empty() ? "" : " (" + name + ")") + " " +
                   std::to_string(sqlite3_column_int64(st, 2));
        }
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

int64_t sync_backlog(const std::string& app_dir) {
    std::string path = app_dir + "/sync.db";
    struct stat sb;
    if (stat(path.c_str(), &sb) != 0) return 0;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return -1;
    }
    sqlite3_busy_timeout(db, 2000);
    int64_t n = query_int(db, "select count(*) from SYNC_OBJ", -1);
    sqlite3_close(db);
    return n;
}

}  // namespace

std::string sync_state_words(const Options& o, int64_t since) {
    Json::Value st;
    if (!read_json(o.app_dir + "/sync_db_status", st)) return "sync: standalone";
    int type = st.get("type", 0).asInt();
    if (type == 1) {
        int64_t backlog = sync_backlog(o.app_dir);
        return "sync: slave, " + slave_words(st) + ", backlog " +
               (backlog < 0 ? std::string("unknown") : std::to_string(backlog));
    }
    if (type == 2) {
        const Json::Value& clients = st["clients"];
        std::string list;
        for (const Json::Value& c : clients)
            list += (list.empty() ? "" : ", ") + c.get("addr", "").asString() + ":" +
                    std::to_string(c.get("port", 0).asInt());
        std::string delivered = delivered_since(o, since);
        return "sync: master, " + std::to_string(clients.size()) + " slaves connected" +
               (list.empty() ? std::string() : " (" + list + ")") + ", delivered " +
               (delivered.empty() ? std::string("nothing") : delivered);
    }
    return "sync: standalone";
}

int cmd_status(const Options& o) {
    if (!o.args.empty()) {
        fprintf(stderr, "tallyra status: unexpected argument %s\n", o.args[0].c_str());
        return 2;
    }
    sqlite3* db = open_readonly(o.db);
    if (db == nullptr) return 1;
    // The master's deliveries over the time its resend memory covers.
    int64_t since = static_cast<int64_t>(time(nullptr)) - 7 * 24 * 3600;
    std::string sync = sync_state_words(o, since);
    if (sync.find(", delivered ") != std::string::npos)
        sync.replace(sync.find(", delivered "), 12, ", delivered in the last 7 days ");
    printf("%s status: %s\n", local_time_now().c_str(), sync.c_str());
    std::string last = "none";
    sqlite3_stmt* st = nullptr;
    if (table_exists(db, "FACE_RECOGNITION_LOG") &&
        sqlite3_prepare_v2(db, "select max(LOCAL_TIME) from FACE_RECOGNITION_LOG", -1, &st,
                           nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL)
        last = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    printf("%s status: database %s: %lld devices, %lld face records, newest face %s\n",
           local_time_now().c_str(), o.db.c_str(),
           static_cast<long long>(query_int(db, "select count(*) from DEVICE_INFO", 0)),
           static_cast<long long>(query_int(db, "select count(*) from FACE_RECOGNITION_LOG", 0)),
           last.c_str());
    sqlite3_close(db);
    return 0;
}

}  // namespace tallyra_cli
