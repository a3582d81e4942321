// The report of a database that holds several devices (a master's): one
// device's figures alone, and the chain table of one row per device.
#include <time.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "cli.h"

namespace tallyra_cli {

namespace {

// The id every installation writes to the face-level tables: no shop.
const char kSharedFaceDevice[] = "00000000-5150-2468-0000-000000000000";

std::vector<std::string> column(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK)
        while (sqlite3_step(st) == SQLITE_ROW)
            out.emplace_back(sqlite3_column_text(st, 0)
                                 ? reinterpret_cast<const char*>(sqlite3_column_text(st, 0))
                                 : "");
    sqlite3_finalize(st);
    return out;
}

// Summary tables of the file that carry a device_id column.
std::vector<std::string> device_tables(sqlite3* db) {
    std::vector<std::string> out;
    for (const std::string& t : column(db,
                                       "select name from main.sqlite_master where type = 'table' "
                                       "and name like 'summary%' order by name")) {
        char* sql = sqlite3_mprintf(
            "select count(*) from pragma_table_info(%Q) where name = "
            "'device_id'",
            t.c_str());
        if (query_int(db, sql, 0) > 0) out.push_back(t);
        sqlite3_free(sql);
    }
    return out;
}

int64_t per_device(sqlite3* db, const char* sql, const std::string& device) {
    sqlite3_stmt* st = nullptr;
    int64_t v = 0;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        sqlite3_bind_text(st, 1, device.c_str(), -1, SQLITE_TRANSIENT);
        if (sqlite3_step(st) == SQLITE_ROW) v = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
    return v;
}

}  // namespace

std::vector<std::string> report_devices(sqlite3* db) {
    std::set<std::string> ids;
    std::string sql;
    for (const std::string& t : device_tables(db)) {
        if (t == "summary_face_data") continue;
        sql += (sql.empty() ? "" : " union ") + std::string("select device_id from \"") + t + "\"";
    }
    if (table_exists(db, "DEVICE_INFO"))
        sql += (sql.empty() ? "" : " union ") + std::string("select DEVICE_ID from DEVICE_INFO");
    if (!sql.empty())
        for (const std::string& id : column(db, sql))
            if (id != kSharedFaceDevice) ids.insert(id);
    return std::vector<std::string>(ids.begin(), ids.end());
}

bool filter_to_device(sqlite3* db, const std::string& device) {
    // Temporary views shadow the tables of the same name for every query of
    // this connection that does not name the schema.
    for (const std::string& t : device_tables(db)) {
        char* sql = sqlite3_mprintf(
            "create temp view \"%w\" as select * from main.\"%w\" where device_id = %Q", t.c_str(),
            t.c_str(), device.c_str());
        int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
        sqlite3_free(sql);
        if (rc != SQLITE_OK) {
            fprintf(stderr, "tallyra report: cannot select the device: %s\n", sqlite3_errmsg(db));
            return false;
        }
    }
    return true;
}

void print_chain_table(sqlite3* db, const std::vector<std::string>& devices) {
    printf("\nChain: %zu devices\n", devices.size());
    printf("  %-38s %-20s %9s %7s %10s %10s %7s  %s\n", "device", "name", "visitors", "visits",
           "people in", "people out", "alarms", "last record received");
    bool received = table_exists(db, "SYNC_RECEIVED");
    for (const std::string& id : devices) {
        std::string name;
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "select DEVICE_NAME from DEVICE_INFO where DEVICE_ID = ?", -1,
                               &st, nullptr) == SQLITE_OK) {
            sqlite3_bind_text(st, 1, id.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0))
                name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        }
        sqlite3_finalize(st);
        int64_t visitors = per_device(
            db, "select coalesce(sum(sum_visitor), 0) from summary_day where device_id = ?", id);
        int64_t visits = per_device(
            db, "select coalesce(sum(sum_face), 0) from summary_day where device_id = ?", id);
        // Physical counters only: virtual ones ("V" and digits) add those up.
        const char* kPhysical =
            " from summary_people_counter_day where device_id = ? and not (counter_device_id "
            "glob 'V[0-9]*' and substr(counter_device_id, 2) not glob '*[^0-9]*')";
        int64_t in = per_device(
            db, (std::string("select coalesce(sum(sum_in), 0)") + kPhysical).c_str(), id);
        int64_t out = per_device(
            db, (std::string("select coalesce(sum(sum_out), 0)") + kPhysical).c_str(), id);
        int64_t alarms =
            per_device(db,
                       "select coalesce(sum(sum_count), 0) from summary_oos_alarm_day where "
                       "device_id = ?",
                       id) +
            per_device(db,
                       "select coalesce(sum(sum_count), 0) from summary_queue_day where "
                       "device_id = ? and dim_alarm_type in (1, 2)",
                       id) +
            per_device(db,
                       "select coalesce(sum(sum_count), 0) from summary_suspect_day where "
                       "device_id = ?",
                       id);
        std::string last = "- (its own records)";
        int64_t at = received ? per_device(db,
                                           "select coalesce(max(UTC_TIMESTAMP), 0) from "
                                           "SYNC_RECEIVED where DEVICE_ID = ?",
                                           id)
                              : 0;
        if (at > 0) {
            time_t t = static_cast<time_t>(at);
            struct tm tm {};
            localtime_r(&t, &tm);
            char buf[32];
            strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
            last = buf;
        }
        printf("  %-38s %-20s %9lld %7lld %10lld %10lld %7lld  %s\n", id.c_str(), name.c_str(),
               static_cast<long long>(visitors), static_cast<long long>(visits),
               static_cast<long long>(in), static_cast<long long>(out),
               static_cast<long long>(alarms), last.c_str());
    }
    printf(
        "  (a master has no sales of its shops: they are not forwarded; and the shops' known\n"
        "  faces it has not enrolled itself are skipped, so its visitors of a shop can be\n"
        "  fewer than the shop's own)\n");
}

}  // namespace tallyra_cli
