// tallyra: the host program. It drives the engine through the public header
// only and reads what was recorded straight from the database file.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "tallyra.h"

namespace {

struct Options {
    std::string app_dir = "tallyra-app";
    std::string db;
};

void usage() {
    printf(
        "usage: tallyra COMMAND [--app-dir DIR] [--db PATH]\n"
        "\n"
        "commands:\n"
        "  init    open (and provision) the database and print what it holds\n"
        "\n"
        "  --app-dir DIR  application directory (ini files, markers), default ./tallyra-app\n"
        "  --db PATH      database file, default DIR/DB/retail.db\n");
}

bool parse(int argc, char** argv, int first, Options& o) {
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "--app-dir" || a == "--db") && i + 1 < argc) {
            (a == "--app-dir" ? o.app_dir : o.db) = argv[++i];
        } else if (a == "--help" || a == "-h") {
            usage();
            exit(0);
        } else {
            fprintf(stderr, "tallyra: unknown option %s\n", a.c_str());
            return false;
        }
    }
    if (o.db.empty()) o.db = o.app_dir + "/DB/retail.db";
    return true;
}

int cmd_init(const Options& o) {
    mkdir(o.app_dir.c_str(), 0755);
    setenv("TLX_APP_DIR", o.app_dir.c_str(), 1);
    int rc = tlx_open_dbU8(o.db.c_str());
    if (rc != 0) {
        fprintf(stderr, "tallyra: cannot open %s (status %d)\n", o.db.c_str(), rc);
        return 1;
    }
    tlx_close_db();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(o.db.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        fprintf(stderr, "tallyra: cannot read %s\n", o.db.c_str());
        return 1;
    }
    printf("database: %s\n", o.db.c_str());
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "select VERSION from DB_VERSION", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
        printf("schema version: %d\n", sqlite3_column_int(st, 0));
    }
    sqlite3_finalize(st);
    printf("tables:\n");
    sqlite3_prepare_v2(db,
                       "select name from sqlite_master where type='table' and name not like "
                       "'sqlite_%' order by name",
                       -1, &st, nullptr);
    while (sqlite3_step(st) == SQLITE_ROW) {
        std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        sqlite3_stmt* c = nullptr;
        std::string sql = "select count(*) from [" + name + "]";
        long rows = 0;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &c, nullptr) == SQLITE_OK &&
            sqlite3_step(c) == SQLITE_ROW)
            rows = sqlite3_column_int(c, 0);
        sqlite3_finalize(c);
        printf("  %-32s %ld rows\n", name.c_str(), rows);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    std::string mobile = o.db.substr(0, o.db.rfind('/') + 1) + "mobile.db";
    struct stat sb;
    printf("companion: %s (%s)\n", mobile.c_str(),
           stat(mobile.c_str(), &sb) == 0 ? "present" : "missing");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0) {
        usage();
        return argc < 2 ? 2 : 0;
    }
    std::string cmd = argv[1];
    Options o;
    if (!parse(argc, argv, 2, o)) return 2;
    if (cmd == "init") return cmd_init(o);
    fprintf(stderr, "tallyra: unknown command %s\n", cmd.c_str());
    usage();
    return 2;
}
