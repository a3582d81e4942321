#include "support/pg_server.h"

#include <dirent.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>

#include "core/util/util.h"
#include "support/child.h"
#include "support/fake_master.h"
#include "support/support.h"

namespace tlx_test {

namespace {

const char* const kPackageBin = "/usr/lib/postgresql/15/bin";

std::string find_bin() {
    if (tlx::file_exists(std::string(kPackageBin) + "/pg_ctl") &&
        tlx::file_exists(std::string(kPackageBin) + "/initdb"))
        return kPackageBin;
    const char* path = getenv("PATH");
    std::string p = path ? path : "";
    size_t at = 0;
    while (at <= p.size()) {
        size_t end = p.find(':', at);
        if (end == std::string::npos) end = p.size();
        std::string dir = p.substr(at, end - at);
        if (!dir.empty() && tlx::file_exists(dir + "/pg_ctl") && tlx::file_exists(dir + "/initdb"))
            return dir;
        at = end + 1;
    }
    return "";
}

const char* runuser_path() {
    for (const char* p : {"/usr/sbin/runuser", "/sbin/runuser", "/usr/bin/runuser"})
        if (tlx::file_exists(p)) return p;
    return nullptr;
}

}  // namespace

PgServer::PgServer() {
    bin_ = find_bin();
    if (bin_.empty()) {
        missing_ = "PostgreSQL server programs (initdb, pg_ctl) not found in " +
                   std::string(kPackageBin) + " or PATH: install postgresql-15 (scripts/deps.sh)";
        return;
    }
    as_nobody_ = geteuid() == 0;
    if (as_nobody_ && runuser_path() == nullptr) {
        missing_ = "running as root, and runuser is missing to start the server unprivileged";
        return;
    }
    // Under /tmp, not the test's own folder: the server's user must reach it.
    char tmpl[] = "/tmp/tlx-pg-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
        error_ = "mkdtemp failed";
        return;
    }
    dir_ = tmpl;
    tlx::write_whole_file(dir_ + "/pw", std::string(kPassword) + "\n");
    if (as_nobody_) {
        struct passwd* pw = getpwnam("nobody");
        if (pw == nullptr || chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
            chown((dir_ + "/pw").c_str(), pw->pw_uid, pw->pw_gid) != 0) {
            error_ = "cannot hand " + dir_ + " to nobody";
            return;
        }
    }
    port_ = free_loopback_port();
    if (!run({bin_ + "/initdb", "-D", dir_ + "/data", "-U", kUser, "--pwfile=" + dir_ + "/pw",
              "--auth-local=trust", "--auth-host=scram-sha-256", "-E", "UTF8", "--no-sync"},
             "initdb"))
        return;
    start();
}

PgServer::~PgServer() {
    if (running_) crash();
    if (!dir_.empty()) tlx::delete_tree(dir_);
}

bool PgServer::run(const std::vector<std::string>& args, const std::string& name) {
    std::vector<std::string> argv;
    std::string binary = args[0];
    if (as_nobody_) {
        binary = runuser_path();
        argv = {"-u", "nobody", "--"};
        argv.insert(argv.end(), args.begin(), args.end());
    } else {
        argv.assign(args.begin() + 1, args.end());
    }
    Child c(binary, argv, "pg-" + name);
    int rc = c.stop(0, 120000);
    if (rc != 0) {
        error_ = name + " exited with " + std::to_string(rc) + ": " + c.out() + c.err() +
                 read_all(dir_ + "/log");
        return false;
    }
    return true;
}

std::string PgServer::url(bool with_password) const {
    return std::string("postgresql://") + kUser +
           (with_password ? std::string(":") + kPassword : "") +
           "@127.0.0.1:" + std::to_string(port_) + "/postgres";
}

bool PgServer::start() {
    // A server killed a moment ago may still hold its shared memory: a few
    // tries.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-l", dir_ + "/log", "-w", "-t", "60",
                 "-o",
                 "-p " + std::to_string(port_) + " -k " + dir_ +
                     " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=20",
                 "start"},
                "start")) {
            running_ = true;
            error_.clear();
            return true;
        }
        tlx::sleep_ms(250);
    }
    return false;
}

bool PgServer::crash() {
    bool ok =
        run({bin_ + "/pg_ctl", "-D", dir_ + "/data", "-m", "immediate", "-w", "stop"}, "stop");
    running_ = false;
    return ok;
}

std::vector<std::string> pg_rows(const std::string& url, const std::string& sql) {
    std::vector<std::string> out;
    PGconn* c = PQconnectdb(url.c_str());
    if (PQstatus(c) != CONNECTION_OK) {
        out.push_back(std::string("error: ") + PQerrorMessage(c));
        PQfinish(c);
        return out;
    }
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_TUPLES_OK && PQresultStatus(r) != PGRES_COMMAND_OK) {
        out.push_back(std::string("error: ") + PQerrorMessage(c));
    } else {
        for (int i = 0; i < PQntuples(r); ++i) {
            std::string row;
            for (int j = 0; j < PQnfields(r); ++j) {
                if (j) row += '|';
                row += PQgetisnull(r, i, j) ? "NULL" : PQgetvalue(r, i, j);
            }
            out.push_back(row);
        }
    }
    PQclear(r);
    PQfinish(c);
    return out;
}

std::string pg_one(const std::string& url, const std::string& sql) {
    std::vector<std::string> rows = pg_rows(url, sql);
    return rows.empty() ? "" : rows[0];
}

}  // namespace tlx_test

namespace tlx_test {

namespace {

std::string lower_text(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

std::string export_diff(const std::string& db_path, const std::string& url,
                        const std::string& schema, std::vector<std::string>* tables) {
    std::string diff;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
        return "cannot open " + db_path;
    sqlite3_busy_timeout(db, 10000);
    std::map<std::string, std::string> engine_names;  // lower case -> as spelled
    for (std::string n : sqlite_rows(db, "select name from sqlite_master where type = 'table'"))
        engine_names[lower_text(n)] = n;
    std::vector<std::string> pg_tables =
        pg_rows(url, "select table_name from information_schema.tables where table_schema = '" +
                         schema + "' and table_name not like 'tallyra\\_export\\_%' order by 1");
    for (const std::string& t : pg_tables) {
        if (t.rfind("error: ", 0) == 0) {
            diff += t + "\n";
            break;
        }
        auto e = engine_names.find(t);
        if (e == engine_names.end()) {
            diff += t + ": no such engine table\n";
            continue;
        }
        std::map<std::string, std::string> pg_types;
        for (const std::string& row :
             pg_rows(url,
                     "select column_name || '|' || data_type from information_schema.columns "
                     "where table_schema = '" +
                         schema + "' and table_name = '" + t + "'")) {
            size_t bar = row.find('|');
            pg_types[row.substr(0, bar)] = row.substr(bar + 1);
        }
        std::string pg_sel, lite_sel;
        for (const std::string& col : sqlite_rows(
                 db, "select name || '|' || type from pragma_table_info('" + e->second + "')")) {
            size_t bar = col.find('|');
            std::string name = col.substr(0, bar), type = col.substr(bar + 1);
            auto pt = pg_types.find(lower_text(name));
            if (pt == pg_types.end()) continue;  // binary columns stay behind
            std::string p = "\"" + pt->first + "\"", l = "[" + name + "]";
            const std::string& kind = pt->second;
            if (kind == "double precision" || kind == "numeric") {
                p = "round(" + p + "::numeric, 4)::text";
                l = "printf('%.4f', " + l + ")";
            } else if (kind == "timestamp without time zone") {
                p = "to_char(" + p + ", 'YYYY-MM-DD HH24:MI:SS')";
                l = "strftime('%Y-%m-%d %H:%M:%S', " + l + ")";
            } else if (kind == "timestamp with time zone") {
                p = "extract(epoch from " + p + ")::bigint::text";
            } else {
                p += "::text";
            }
            pg_sel += (pg_sel.empty() ? "" : ", ") + p;
            lite_sel += (lite_sel.empty() ? "" : ", ") + l;
        }
        if (pg_types.count("src_rowid")) {
            pg_sel += ", src_rowid::text";
            lite_sel += ", rowid";
        }
        std::vector<std::string> a =
            sqlite_rows(db, "select " + lite_sel + " from [" + e->second + "]");
        std::vector<std::string> b =
            pg_rows(url, "select " + pg_sel + " from \"" + schema + "\".\"" + t + "\"");
        // pg_rows joins with '|', like sqlite_rows.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        if (tables) tables->push_back(t + " " + std::to_string(a.size()));
        if (a == b) continue;
        diff += t + ": engine " + std::to_string(a.size()) + " rows, server " +
                std::to_string(b.size());
        std::vector<std::string> only_a, only_b;
        std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_a));
        std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_b));
        if (!only_a.empty()) diff += "; only in the engine: " + only_a[0];
        if (!only_b.empty()) diff += "; only on the server: " + only_b[0];
        diff += "\n";
    }
    sqlite3_close(db);
    return diff;
}

}  // namespace tlx_test
