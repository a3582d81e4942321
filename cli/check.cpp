// tallyra check-ini and check-rules: name every mistake in the
// configuration files and in a rules file with its line, and say in words
// what a rules file sets up.
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "cli.h"

namespace tallyra_cli {

namespace {

struct Printer {
    std::string file;
    std::string prefix;
    bool problems_only = false;
};

void print_finding(int32_t kind, int32_t line, const char* text, void* ctx) {
    const Printer& p = *static_cast<const Printer*>(ctx);
    if (kind != TLX_CHECK_PROBLEM && p.problems_only) return;
    std::string where = line > 0 ? p.file + ":" + std::to_string(line) + ": " : p.file + ": ";
    printf("%s%s%s%s\n", p.prefix.c_str(), where.c_str(),
           kind == TLX_CHECK_PROBLEM ? "problem: " : "", text);
}

// Engine log lines of the checks go where the user chose, else nowhere: the
// checks touch no application directory of their own.
void quiet_log() {
    const char* sel = getenv("TLX_LOG");
    if (sel == nullptr || *sel == '\0') setenv("TLX_LOG", "none", 1);
}

}  // namespace

int print_rules_check(const std::string& path, const char* prefix) {
    Printer p{path, prefix, false};
    int32_t problems = 0;
    if (tlx_cond_check(path.c_str(), print_finding, &p, &problems) != TLX_OK) return -1;
    return problems;
}

int cmd_check_rules(const Options& o) {
    if (o.args.size() != 1) {
        fprintf(stderr, "tallyra check-rules: needs the rules FILE\n");
        return 2;
    }
    quiet_log();
    int problems = print_rules_check(o.args[0], "");
    if (problems < 0) {
        fprintf(stderr, "tallyra check-rules: cannot load %s as an ini file\n", o.args[0].c_str());
        return 1;
    }
    if (problems > 0) printf("%d problems: the engine skips what they name\n", problems);
    return problems > 0 ? 1 : 0;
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
    setenv("TLX_APP_DIR", o.app_dir.c_str(), 1);
    use_app_log(o);
    // Line by line first, while retail.ini is still the user's file.
    int32_t total = 0;
    for (const char* name : {"retail.ini", "TallyraData.ini", "ffc.ini"}) {
        std::string path = o.app_dir + "/" + name;
        if (stat(path.c_str(), &after) != 0) continue;
        Printer p{path, "", true};
        int32_t problems = 0;
        if (tlx_config_check(path.c_str(), print_finding, &p, &problems) != TLX_OK) {
            printf("%s: problem: cannot be read\n", path.c_str());
            ++total;
        }
        total += problems;
    }
    // A bad file is moved onto retail.ini.badfile: a new inode or a new
    // modification time there tells this check moved it.
    bool had_bad = stat(bad.c_str(), &before) == 0;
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
    if (total > 0) {
        printf("%d problems; %s loads and was backed up to %s.bak\n", total, ini.c_str(),
               ini.c_str());
        return 1;
    }
    printf("%s is good; backed up to %s.bak\n", ini.c_str(), ini.c_str());
    return 0;
}

}  // namespace tallyra_cli
