// tallyra: the host program. It parses the command line, hands each command
// its options and holds the small commands (init, check-ini); generate,
// replay, report and query live in files of their own.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cli.h"

namespace tallyra_cli {

namespace {

const char kCommonHelp[] =
    "  --app-dir DIR  application directory (ini files, log), default ./tallyra-app\n"
    "  --db PATH      database file, default DIR/DB/retail.db\n"
    "  --help         this text\n";

struct Command {
    const char* name;
    const char* synopsis;
    const char* help;
    int (*run)(const Options&);
};

const Command kCommands[] = {
    {"init", "init", "Opens (and provisions) the database and lists what it holds.\n", cmd_init},
    {"generate",
     "generate [--seed N] [--date YYYY-MM-DD] [--cameras N] [--traffic N] [--out FILE] "
     "[--expect FILE]",
     "Writes a synthetic store day as JSON Lines (docs/events.md) to --out or stdout, and the\n"
     "totals a replay of it should report to --expect or stderr. The same seed and date give\n"
     "the same file on every platform. The date defaults to today.\n",
     cmd_generate},
    {"replay", "replay FILE",
     "Feeds every line of FILE to the engine, then prints how many events were accepted,\n"
     "rejected and dropped. Exits non-zero when a line was malformed or rejected.\n",
     cmd_replay},
    {"report", "report [--html FILE]",
     "Prints the hour and day figures of the summary tables; --html also writes them as one\n"
     "self-contained page with a chart per figure group.\n",
     cmd_report},
    {"query", "query stay-list | last-visit UUID | face UUID",
     "stay-list: people in the store now; last-visit: the newest visit of a face;\n"
     "face: the identity data of a face.\n",
     cmd_query},
    {"run",
     "run [--replay FILE | --generate [--seed N] [--date D] [--cameras N] [--traffic N]] "
     "[--rate N] [--status-every SEC]",
     "Keeps the engine open until SIGINT or SIGTERM, then closes it cleanly. It can feed an\n"
     "event file (--replay) or a generated store day (--generate, options as for generate)\n"
     "at --rate events per second (default 10), and prints a status line every\n"
     "--status-every seconds (default 5): events queued, records stored, objects waiting\n"
     "in the sync store. With [MASTER-CONN] type=1 in retail.ini the engine delivers to its\n"
     "master meanwhile: run a master and a slave as two processes, each with --app-dir.\n",
     cmd_run},
    {"check-ini", "check-ini",
     "Checks retail.ini in the application directory: a good file is backed up, a bad one\n"
     "moved aside and the backup restored.\n",
     cmd_check_ini},
};

void usage(FILE* f) {
    fprintf(f, "usage: tallyra COMMAND [options]\n\ncommands:\n");
    for (const Command& c : kCommands) fprintf(f, "  %s\n", c.synopsis);
    fprintf(f, "\noptions of every command:\n%s", kCommonHelp);
    fprintf(f, "\n'tallyra COMMAND --help' describes one command.\n");
}

void command_help(const Command& c) {
    printf("usage: tallyra %s [--app-dir DIR] [--db PATH]\n\n%s\noptions:\n%s", c.synopsis, c.help,
           kCommonHelp);
}

bool parse_int(const char* text, long lo, long hi, long& out) {
    char* end = nullptr;
    errno = 0;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Returns -1 to go on, otherwise the exit status.
int parse(const Command& c, int argc, char** argv, Options& o) {
    std::string cmd = c.name;
    for (int i = 2; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](const char* name) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "tallyra %s: %s needs a value\n", c.name, name);
                return nullptr;
            }
            return argv[++i];
        };
        const char* v = nullptr;
        long n = 0;
        if (a == "--help" || a == "-h") {
            command_help(c);
            return 0;
        } else if (a == "--app-dir" || a == "--db") {
            if (!(v = value(a.c_str()))) return 2;
            (a == "--app-dir" ? o.app_dir : o.db) = v;
        } else if (cmd == "run" && (a == "--replay" || a == "--rate" || a == "--status-every")) {
            if (!(v = value(a.c_str()))) return 2;
            if (a == "--replay") {
                o.replay = v;
            } else if (!parse_int(v, 1, a == "--rate" ? 100000 : 3600, n)) {
                fprintf(stderr, "tallyra run: %s needs a number from 1 to %d\n", a.c_str(),
                        a == "--rate" ? 100000 : 3600);
                return 2;
            } else {
                (a == "--rate" ? o.rate : o.status_every) = static_cast<int>(n);
            }
        } else if (cmd == "run" && a == "--generate") {
            o.run_generate = true;
        } else if ((cmd == "generate" || cmd == "run") &&
                   (a == "--seed" || a == "--cameras" || a == "--traffic")) {
            if (!(v = value(a.c_str()))) return 2;
            if (a == "--seed") {
                char* end = nullptr;
                errno = 0;
                unsigned long long s = strtoull(v, &end, 10);
                if (errno != 0 || end == v || *end != '\0' || *v == '-') {
                    fprintf(stderr, "tallyra generate: --seed needs a non-negative number\n");
                    return 2;
                }
                o.seed = s;
            } else if (a == "--cameras") {
                if (!parse_int(v, 1, 16, n)) {
                    fprintf(stderr, "tallyra generate: --cameras needs a number from 1 to 16\n");
                    return 2;
                }
                o.cameras = static_cast<int>(n);
            } else {
                if (!parse_int(v, 0, 100000, n)) {
                    fprintf(stderr,
                            "tallyra generate: --traffic needs a number from 0 to 100000\n");
                    return 2;
                }
                o.traffic = static_cast<int>(n);
            }
        } else if ((cmd == "generate" || (cmd == "run" && a == "--date")) &&
                   (a == "--date" || a == "--out" || a == "--expect")) {
            if (!(v = value(a.c_str()))) return 2;
            if (a == "--date") {
                int y, m, d;
                if (!parse_date(v, y, m, d)) {
                    fprintf(stderr, "tallyra generate: --date needs a date YYYY-MM-DD\n");
                    return 2;
                }
                o.date = v;
            } else {
                (a == "--out" ? o.out : o.expect) = v;
            }
        } else if (cmd == "report" && a == "--html") {
            if (!(v = value(a.c_str()))) return 2;
            o.html = v;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(stderr, "tallyra %s: unknown option %s (see tallyra %s --help)\n", c.name,
                    a.c_str(), c.name);
            return 2;
        } else {
            o.args.push_back(a);
        }
    }
    if (o.app_dir.empty()) o.app_dir = ".";
    if (o.db.empty()) o.db = o.app_dir + "/DB/retail.db";
    return -1;
}

}  // namespace

int cmd_init(const Options& o) {
    if (!o.args.empty()) {
        fprintf(stderr, "tallyra init: unexpected argument %s\n", o.args[0].c_str());
        return 2;
    }
    if (!prepare_app_dir(o, 4) || !open_engine(o)) return 1;
    tlx_close_db();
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

int cmd_check_ini(const Options& o) {
    if (!o.args.empty()) {
        fprintf(stderr, "tallyra check-ini: unexpected argument %s\n", o.args[0].c_str());
        return 2;
    }
    std::string ini = o.app_dir + "/retail.ini";
    std::string bad = ini + ".badfile";
    struct stat before, after;
    if (stat(ini.c_str(), &before) != 0) {
        fprintf(stderr, "tallyra check-ini: no retail.ini in %s\n", o.app_dir.c_str());
        return 1;
    }
    // A bad file is moved onto retail.ini.badfile: a new inode or a new
    // modification time there tells this check moved it.
    bool had_bad = stat(bad.c_str(), &before) == 0;
    setenv("TLX_APP_DIR", o.app_dir.c_str(), 1);
    tlx_check_ini();
    bool now_bad =
        stat(bad.c_str(), &after) == 0 && (!had_bad || after.st_ino != before.st_ino ||
                                           after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                                           after.st_mtim.tv_nsec != before.st_mtim.tv_nsec);
    if (now_bad) {
        printf("%s is not usable: moved to %s", ini.c_str(), bad.c_str());
        printf(stat(ini.c_str(), &after) == 0 ? ", the backup was restored\n"
                                              : ", and there was no backup to restore\n");
        return 1;
    }
    printf("%s is good; backed up to %s.bak\n", ini.c_str(), ini.c_str());
    return 0;
}

}  // namespace tallyra_cli

int main(int argc, char** argv) {
    using namespace tallyra_cli;
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    if (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0 ||
        strcmp(argv[1], "help") == 0) {
        usage(stdout);
        return 0;
    }
    for (const Command& c : kCommands) {
        if (strcmp(argv[1], c.name) != 0) continue;
        Options o;
        int rc = parse(c, argc, argv, o);
        if (rc >= 0) return rc;
        return c.run(o);
    }
    fprintf(stderr, "tallyra: unknown command %s\n\n", argv[1]);
    usage(stderr);
    return 2;
}
