// tallyra init: makes an application directory ready (retail.ini with a
// device id of its own, the database) and lists what the database holds;
// --master PORT or --slave-of HOST:PORT also sets the sync role and its
// account, read from a file or asked for.
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "cli.h"

namespace tallyra_cli {

namespace {

bool valid_port(const std::string& text) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    long p = strtol(text.c_str(), nullptr, 10);
    return p >= 1 && p <= 65535;
}

// One line from standard input; on a terminal the prompt goes to stderr and
// a secret is not echoed.
bool ask(const char* prompt, bool secret, std::string& out) {
    bool tty = isatty(STDIN_FILENO) != 0;
    struct termios saved {};
    if (tty) {
        fprintf(stderr, "%s", prompt);
        fflush(stderr);
        if (secret && tcgetattr(STDIN_FILENO, &saved) == 0) {
            struct termios quiet = saved;
            quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        }
    }
    char buf[1024];
    bool ok = fgets(buf, sizeof buf, stdin) != nullptr;
    if (tty && secret) {
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        fprintf(stderr, "\n");
    }
    if (!ok) return false;
    out = buf;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return true;
}

// The account of the sync link: the first two lines of the file, or asked.
bool credentials(const Options& o, std::string& user, std::string& password) {
    if (!o.credentials.empty()) {
        std::string text;
        if (!read_text_file(o.credentials, text)) {
            fprintf(stderr, "tallyra init: cannot read %s\n", o.credentials.c_str());
            return false;
        }
        size_t nl = text.find('\n');
        user = text.substr(0, nl);
        password = nl == std::string::npos ? std::string() : text.substr(nl + 1);
        password = password.substr(0, password.find('\n'));
        if (!user.empty() && user.back() == '\r') user.pop_back();
        if (!password.empty() && password.back() == '\r') password.pop_back();
    } else if (!ask("user name of the sync account: ", false, user) ||
               !ask("password of the sync account: ", true, password)) {
        fprintf(stderr, "tallyra init: no user name and password given\n");
        return false;
    }
    if (user.empty()) {
        fprintf(stderr, "tallyra init: the sync account needs a user name\n");
        return false;
    }
    return true;
}

bool set_key(const Options& o, const char* section, const char* key, const std::string& value) {
    std::string ini = o.app_dir + "/retail.ini";
    int32_t rc = tlx_config_set(ini.c_str(), section, key, value.c_str());
    if (rc != TLX_OK) {
        fprintf(stderr, "tallyra init: cannot set [%s] %s in %s (%s)\n", section, key, ini.c_str(),
                status_text(rc).c_str());
        return false;
    }
    return true;
}

struct Role {
    bool any = false;
    std::string host, port, user, password;
};

// The role the options ask for, with its account; false with a message.
bool read_role(const Options& o, Role& r) {
    if (o.master_port.empty() && o.slave_of.empty()) return true;
    r.any = true;
    r.port = o.master_port;
    if (!o.slave_of.empty()) {
        size_t colon = o.slave_of.rfind(':');
        r.host = colon == std::string::npos ? std::string() : o.slave_of.substr(0, colon);
        r.port = colon == std::string::npos ? std::string() : o.slave_of.substr(colon + 1);
        if (r.host.empty()) {
            fprintf(stderr, "tallyra init: --slave-of needs HOST:PORT\n");
            return false;
        }
    }
    return credentials(o, r.user, r.password);
}

// Writes the role into retail.ini; false with a message.
bool write_role(const Options& o, const Role& r) {
    if (!r.any) return true;
    const std::string &host = r.host, &port = r.port, &user = r.user, &password = r.password;
    if (!set_key(o, "MASTER-CONN", "type", o.slave_of.empty() ? "2" : "1") ||
        !set_key(o, "MASTER-CONN", "port", port) || !set_key(o, "MASTER-CONN", "addr", host) ||
        !set_key(o, "MASTER-CONN", "username", user) ||
        !set_key(o, "MASTER-CONN", "password", password))
        return false;
    if (o.slave_of.empty())
        printf("role: master, listening on port %s for slaves logging in as %s\n", port.c_str(),
               user.c_str());
    else
        printf("role: slave of %s:%s, logging in as %s\n", host.c_str(), port.c_str(),
               user.c_str());
    return true;
}

}  // namespace

int cmd_init(const Options& o) {
    if (!o.args.empty()) {
        fprintf(stderr, "tallyra init: unexpected argument %s\n", o.args[0].c_str());
        return 2;
    }
    if (!o.master_port.empty() && !o.slave_of.empty()) {
        fprintf(stderr, "tallyra init: --master and --slave-of exclude each other\n");
        return 2;
    }
    if (!o.master_port.empty() && !valid_port(o.master_port)) {
        fprintf(stderr, "tallyra init: --master needs a port from 1 to 65535\n");
        return 2;
    }
    if (!o.slave_of.empty() && !valid_port(o.slave_of.substr(o.slave_of.rfind(':') + 1))) {
        fprintf(stderr, "tallyra init: --slave-of needs HOST:PORT, the port from 1 to 65535\n");
        return 2;
    }
    if (!o.credentials.empty() && o.master_port.empty() && o.slave_of.empty()) {
        fprintf(stderr, "tallyra init: --credentials goes with --master or --slave-of\n");
        return 2;
    }
    Role role;
    if (!read_role(o, role) || !prepare_app_dir(o, 4)) return 1;
    // The engine opens in the role it had: a new slave queues nothing for
    // its master before its first run (the run announces the device afresh).
    if (!open_engine(o)) return 1;
    tlx_close_db();
    if (!write_role(o, role)) return 1;
    printf("device id: %s\n", local_device_id(o).c_str());
    sqlite3* db = open_readonly(o.db);
    if (db == nullptr) return 1;
    printf("database: %s\n", o.db.c_str());
    printf("schema version: %lld\n",
           static_cast<long long>(query_int(db, "select VERSION from DB_VERSION", 0)));
    printf("tables:\n");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db,
                       "select name from sqlite_master where type='table' and name not like "
                       "'sqlite_%' order by name",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        // Table names come from the file's own catalogue; quoting them keeps
        // odd names harmless.
        std::string sql = "select count(*) from \"";
        for (char ch : name) sql += ch == '"' ? std::string("\"\"") : std::string(1, ch);
        sql += "\"";
        printf("  %-32s %lld rows\n", name.c_str(),
               static_cast<long long>(query_int(db, sql.c_str(), 0)));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::string mobile = o.db.substr(0, o.db.rfind('/') + 1) + "mobile.db";
    struct stat sb;
    printf("companion: %s (%s)\n", mobile.c_str(),
           stat(mobile.c_str(), &sb) == 0 ? "present" : "missing");
    return 0;
}

}  // namespace tallyra_cli
