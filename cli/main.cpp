// tallyra: the host program. It parses the command line, hands each command
// its options and holds the small commands (init, check-ini); generate,
// replay, report and query live in files of their own.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "cli.h"

namespace tallyra_cli {

namespace {

// Turns the command line into one call of a command function and the program's exit status. main
// makes a first pass with find_command to locate the command's name, then parse walks the same
// arguments again, checks each option against kOptions for that command and lets apply_option
// store its value in an Options object. That object goes to the command's run function, whose
// result main returns. Both passes and the help texts read the same two tables, so parsing and
// help draw on one list. Inside parse and apply_option, -1 means carry on, and 0 or more is an
// exit status that ends the program before any command runs.
struct Command {
    // Matched whole by main, and also the word that OptionSpec::commands must contain for an
    // option to be accepted here.
    const char* name;
    // Printed after "usage: tallyra " and followed by the --app-dir and --db part, so those two
    // are left out of the text.
    const char* synopsis;
    // Printed as it stands, without wrapping, so the text carries its own line breaks and must end
    // in a newline.
    const char* help;
    // Called once with the finished options; what it returns becomes the exit status, so it has to
    // keep to the meanings in kExitCodes.
    int (*run)(const Options&);
    const char* summary;  // one line for the top-level help; null: the help's first line
};

// One line per command: a new command plugs in here.
const Command kCommands[] = {
    {"init", "init [--master PORT | --slave-of HOST:PORT [--credentials FILE]]",
     "Makes the application directory ready: a retail.ini with a device id of its own (a new\n"
     "random UUID) when there is none, and the database, whose tables it then lists.\n"
     "--master PORT makes it a master listening on PORT; --slave-of HOST:PORT a slave\n"
     "delivering to the master there. Both need the sync account: the user name and the\n"
     "password, each on a line of --credentials FILE, or asked for (on a terminal the\n"
     "password is not shown). They are stored enciphered in retail.ini.\n",
     cmd_init, "create or open the database and list its tables"},
    {"generate",
     "generate [--seed N] [--date YYYY-MM-DD] [--cameras N] [--traffic N] [--out FILE] "
     "[--expect FILE]",
     "Writes a synthetic store day as JSON Lines (docs/events.md) to --out or stdout, and the\n"
     "totals a replay of it should report to --expect or stderr. The same seed and date give\n"
     "the same file on every platform. The date defaults to today.\n",
     cmd_generate, "write a synthetic store day as JSON Lines"},
    {"replay", "replay FILE",
     "Feeds every line of FILE to the engine, then prints how many events were stored,\n"
     "rejected and dropped, and how many records failed to store or were discarded. Exits\n"
     "with 1 when a line was malformed or rejected or a record was not stored. Warns when\n"
     "the same file was replayed into the database before.\n",
     cmd_replay, "feed a JSON Lines file of store events to the engine"},
    {"report", "report [--device ID] [--html FILE] [--day YYYY-MM-DD] [--currency TEXT]",
     "Prints the hour, day and month figures of the summary tables; --html also writes them\n"
     "as one self-contained page with charts and tables. A database that holds several\n"
     "devices (a master's) first gets a chain table, one row per device: visitors, visits,\n"
     "people in and out, alarms and the last record received; --device ID reports one of\n"
     "them alone. A master has no sales of its shops (they are not forwarded) and skips\n"
     "their known faces it has not enrolled, so its visitors of a shop can be fewer.\n",
     cmd_report, "print the summary figures, optionally as an HTML page"},
    {"query", "query stay-list | last-visit UUID | face UUID",
     "stay-list: people in the store now; last-visit: the newest visit of a face;\n"
     "face: the identity data of a face. A face or visit that is not found exits with 1.\n",
     cmd_query, "ask the engine about people in the store and single faces"},
    {"run",
     "run [--replay FILE | --generate [--seed N] [--date D] [--cameras N] [--traffic N]] "
     "[--rate N] [--status-every SEC] [--rules FILE] [--metrics HOST:PORT] "
     "[--export-to URL [--export-every SEC]]",
     "Keeps the engine open until SIGINT or SIGTERM, then closes it cleanly. It can feed an\n"
     "event file (--replay) or a generated store day (--generate, options as for generate)\n"
     "at --rate events per second (default 10), and prints a status line every\n"
     "--status-every seconds (default 5), starting with the local time: the engine's queue\n"
     "counters (queued, stored, failed, refused, discarded) and the sync state in words (a\n"
     "slave: connected, logging in, refused, master unreachable, and its backlog; a master:\n"
     "the slaves connected and what each device delivered since the start); exits with 1\n"
     "when a record failed or was discarded. With [MASTER-CONN]\n"
     "type=1 in retail.ini the engine delivers to its master meanwhile: a master and a\n"
     "slave are two processes, each with its own --app-dir. --rules FILE sets up a rules\n"
     "file (docs/rules.md), prints the host actions it asks for (IO and camera outputs,\n"
     "serial output, face recognition on or off) as lines, and sets it up again whenever\n"
     "the file changes. --export-to URL copies the figures into PostgreSQL every\n"
     "--export-every seconds (as tallyra export does).\n",
     cmd_run, "keep the engine open, feeding it events at a rate, until stopped"},
    {"export", "export --to URL [--with-face-log] | export --untrack",
     "Copies the roll-up, people-counter, POS, alarm, system-log, device and camera tables\n"
     "into the PostgreSQL server of URL (postgresql://user@host:port/dbname), schema\n"
     "tallyra, in one pass, then exits (docs/warehouse.md). Only what changed since the\n"
     "last pass travels; a pass cut off anywhere is caught up by the next. The engine may\n"
     "be running meanwhile. --untrack removes the change tracking the first pass set up.\n",
     cmd_export, "copy the figures into PostgreSQL"},
    {"check-ini", "check-ini",
     "Checks retail.ini in the application directory: a good file is backed up, a bad one\n"
     "moved aside and the backup restored. Exits with 1 for a bad file.\n",
     cmd_check_ini, "check retail.ini, restoring the backup of a bad one"},
    {"config", "config set [--value-file FILE] SECTION KEY [VALUE | -]",
     "Sets KEY of SECTION in retail.ini, enciphering the keys the engine keeps enciphered\n"
     "(MASTER-CONN username and password). The file is replaced whole, so a running engine\n"
     "never reads half of it. The value is the last argument, or the first line of standard\n"
     "input for -, or of --value-file FILE, so a password need not stand on the command\n"
     "line. Keys the engine does not read, and values out of their range, are refused\n"
     "(docs/config.md lists them).\n",
     cmd_config, "set a retail.ini value, enciphered where the engine expects it"},
    {"check-rules", "check-rules FILE",
     "Reads the rules file as the engine does, without setting it up, and prints every\n"
     "Wiegand box, trigger and action it holds in words, then every trigger the engine would\n"
     "skip, every action that would do nothing, and every section or key it never reads,\n"
     "each with its line and the reason. Exits with 1 when anything was skipped.\n",
     cmd_check_rules, "say what a rules file sets up and what it skips, and why"},
    {"status", "status",
     "Prints once what the status lines of tallyra run show, from the files the engine\n"
     "leaves in the application directory and the database: for a slave the sync state and\n"
     "the backlog in sync.db, for a master the slaves connected and what each delivered in\n"
     "the last 7 days. Works whether the engine runs or not.\n",
     cmd_status, "print the sync state and what the database holds"},
};

// Every option: the ones with commands == nullptr belong to every command
// and may stand before or after the command's name; --NAME VALUE and
// --NAME=VALUE are the same.
struct OptionSpec {
    // Spelled with its leading dashes and without any "=", since the part of an argument before
    // "=" is compared with it as a whole.
    const char* name;
    // Besides deciding how help shows the option, this tells both passes whether the following
    // argument belongs to it.
    const char* value;     // null: a flag
    const char* commands;  // space-separated command names, null for every command
    // print_options wraps this text at spaces, so it can be of any length and needs no line
    // breaks.
    const char* help;
};

// A new option needs an entry here and a branch in apply_option: with the entry alone it is
// accepted and its value silently dropped, because a name no branch matches falls through to -1.
// The ranges named in the help are plain text; the limits that count are those in apply_option, so
// both change together.
const OptionSpec kOptions[] = {
    {"--app-dir", "DIR", nullptr,
     "application directory (retail.ini, database, engine log), default ./tallyra-app"},
    {"--db", "PATH", nullptr, "database file, default DIR/DB/retail.db"},
    {"--help", nullptr, nullptr, "describe the command and exit"},
    {"--seed", "N", "generate run", "seed of the random stream (default 1)"},
    {"--date", "YYYY-MM-DD", "generate run", "the day to generate (default today)"},
    {"--cameras", "N", "generate run", "number of cameras, 1 to 16 (default 4)"},
    {"--traffic", "N", "generate run", "number of visits, 0 to 100000 (default 300)"},
    {"--out", "FILE", "generate", "where the events go (default stdout)"},
    {"--expect", "FILE", "generate", "where the expected totals go (default stderr)"},
    {"--html", "FILE", "report", "also write the report as a self-contained HTML page"},
    {"--device", "ID", "report", "the figures of this device alone (GENERAL device_id of a shop)"},
    {"--day", "YYYY-MM-DD", "report",
     "the day of the page's hourly charts (default the last day in the database)"},
    {"--currency", "TEXT", "report",
     "currency of the sales on the page (default GENERAL currency of retail.ini)"},
    {"--replay", "FILE", "run", "event file to feed (docs/events.md)"},
    {"--generate", nullptr, "run", "feed a generated store day instead"},
    {"--rate", "N", "run", "events fed per second, 1 to 100000 (default 10)"},
    {"--status-every", "SEC", "run", "seconds between status lines, 1 to 3600 (default 5)"},
    {"--rules", "FILE", "run", "rules ini file to set up and watch (docs/rules.md)"},
    {"--master", "PORT", "init", "make a master listening on PORT"},
    {"--slave-of", "HOST:PORT", "init", "make a slave of the master at HOST:PORT"},
    {"--credentials", "FILE", "init",
     "file of the sync account: user name on the first line, password on the second"},
    {"--value-file", "FILE", "config", "read the value from the first line of FILE"},
    {"--metrics", "HOST:PORT", "run",
     "serve Prometheus metrics at /metrics and a health check at /healthz (docs/metrics.md)"},
    {"--to", "URL", "export", "the PostgreSQL server, postgresql://user@host:port/dbname"},
    {"--untrack", nullptr, "export", "remove the change tracking instead of exporting"},
    {"--export-to", "URL", "run", "export into this PostgreSQL server while running"},
    {"--export-every", "SEC", "run", "seconds between export passes, 1 to 86400 (default 30)"},
    {"--with-face-log", nullptr, "export run", "export the face log too (picture paths only)"},
};

// Shared by the general and the per-command help. Status 2 is what parse and main return for a
// wrong command line, before a command has started; commands may return it too, as cmd_init does
// for options that exclude each other.
const char kExitCodes[] = "exit status: 0 success, 1 failure (a message says why), 2 usage error\n";

// Finds the command as a whole word by putting a space around both the list and the name:
// "generate run" becomes " generate run " and is searched for " run ". Without the spaces a name
// that is part of a longer one would match as well.
bool for_command(const OptionSpec& spec, const char* command) {
    if (spec.commands == nullptr) return true;
    std::string list = std::string(" ") + spec.commands + " ";
    return list.find(std::string(" ") + command + " ") != std::string::npos;
}

// Exact match only, so abbreviated options are unknown. The short form -h has no entry, which is
// why parse and main test for it themselves.
const OptionSpec* find_option(const std::string& name) {
    for (const OptionSpec& spec : kOptions)
        if (name == spec.name) return &spec;
    return nullptr;
}

// With a null command it prints the options every command shares, otherwise only those the command
// has on top of them. The two sets never overlap, so command_help can print one after the other
// without repeats.
void print_options(FILE* f, const char* command) {
    for (const OptionSpec& spec : kOptions) {
        if (command == nullptr ? spec.commands != nullptr
                               : spec.commands == nullptr || !for_command(spec, command))
            continue;
        // A null value marks a flag, which is shown by its name alone.
        std::string left =
            std::string(spec.name) + (spec.value ? std::string(" ") + spec.value : "");
        // The description wraps at 79 columns, under itself.
        std::string text = spec.help;
        // The 25 columns taken off are the two leading spaces, the 22 of the padded option and the
        // space after it, as in the format below; a change to one needs a change to the other.
        const size_t width = 79 - 25;
        bool first = true;
        while (!text.empty()) {
            // Looks for the last space at or before index 54, so a piece holds at most 54
            // characters. The help of --device is 62 long and has a space exactly at index 54: the
            // first line ends in "device_id of" and "a shop)" goes to the next.
            size_t cut = text.size() <= width ? text.size() : text.rfind(' ', width);
            // With no usable space the word is cut hard at the width. A cut of 0 has to be
            // replaced too, since it would remove nothing from the text.
            if (cut == std::string::npos || cut == 0) cut = std::min(text.size(), width);
            fprintf(f, "  %-22s %s\n", first ? left.c_str() : "", text.substr(0, cut).c_str());
            // The space the line was broken at is still at the front of the rest; the loop below
            // strips it so that continuation lines stay aligned.
            text = text.substr(cut);
            while (!text.empty() && text[0] == ' ') text.erase(0, 1);
            first = false;
        }
    }
}

// Without a summary the first line of the help stands in, or the whole help when it has no line
// break, as find then gives npos and substr takes everything.
std::string summary_of(const Command& c) {
    if (c.summary) return c.summary;
    std::string h = c.help ? c.help : "";
    return h.substr(0, h.find('\n'));
}

// The caller picks the stream: stdout when help was asked for, stderr when it accompanies a usage
// error, so that a pipe reading normal output does not receive it.
void usage(FILE* f) {
    fprintf(f, "usage: tallyra [--app-dir DIR] [--db PATH] COMMAND [options]\n");
    fprintf(f, "       tallyra --version | --help\n\ncommands:\n");
    // Commands appear in the order of the table, so the place of an entry there decides its place
    // in the help.
    for (const Command& c : kCommands) fprintf(f, "  %-10s %s\n", c.name, summary_of(c).c_str());
    fprintf(f, "\noptions of every command (before or after it):\n");
    print_options(f, nullptr);
    fprintf(f, "  %-22s %s\n", "--version", "print the program's and the library's version");
    fprintf(f, "\n%s\n'tallyra COMMAND --help' describes one command and its options.\n",
            kExitCodes);
}

void command_help(const Command& c) {
    printf("usage: tallyra %s [--app-dir DIR] [--db PATH]\n\n%s", c.synopsis, c.help);
    // Checked beforehand so that a command with no options of its own, such as status, gets no
    // empty "options:" heading.
    bool own = false;
    for (const OptionSpec& spec : kOptions)
        own = own || (spec.commands && for_command(spec, c.name));
    if (own) {
        printf("\noptions:\n");
        print_options(stdout, c.name);
    }
    printf("\noptions of every command:\n");
    print_options(stdout, nullptr);
    printf("\n%s", kExitCodes);
}

// Accepts a decimal number within lo and hi, both included, and writes out only on success. For
// --cameras, with limits 1 and 16, "16" passes while "17", "4x" and an empty text are refused.
bool parse_int(const char* text, long lo, long hi, long& out) {
    char* end = nullptr;
    // strtol sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would otherwise look like an error.
    errno = 0;
    long v = strtol(text, &end, 10);
    // end == text means no digit was read, as for an empty value; a character left at end means
    // something follows the number.
    if (errno != 0 || end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// Stores one option's value; the exit status on a bad value, else -1.
int apply_option(const char* cmd, const std::string& name, const std::string& value, Options& o) {
    long n = 0;
    if (name == "--app-dir") {
        o.app_dir = value;
    } else if (name == "--db") {
        o.db = value;
    } else if (name == "--seed") {
        // parse_int works on a long with limits, whereas a seed may use the full unsigned range,
        // so the same checks are repeated here around strtoull.
        char* end = nullptr;
        errno = 0;
        unsigned long long s = strtoull(value.c_str(), &end, 10);
        // strtoull takes a minus sign and wraps the result, turning "-1" into the largest value
        // without setting errno, so the sign has to be tested separately.
        if (errno != 0 || end == value.c_str() || *end != '\0' || value[0] == '-') {
            fprintf(stderr, "tallyra %s: --seed needs a non-negative number\n", cmd);
            return 2;
        }
        o.seed = s;
    } else if (name == "--cameras") {
        if (!parse_int(value.c_str(), 1, 16, n)) {
            fprintf(stderr, "tallyra %s: --cameras needs a number from 1 to 16\n", cmd);
            return 2;
        }
        o.cameras = static_cast<int>(n);
    } else if (name == "--traffic") {
        if (!parse_int(value.c_str(), 0, 100000, n)) {
            fprintf(stderr, "tallyra %s: --traffic needs a number from 0 to 100000\n", cmd);
            return 2;
        }
        o.traffic = static_cast<int>(n);
    } else if (name == "--date" || name == "--day") {
        // The three numbers serve only the check; the date is stored as the text that was given.
        int y, m, d;
        if (!parse_date(value, y, m, d)) {
            fprintf(stderr, "tallyra %s: %s needs a date YYYY-MM-DD\n", cmd, name.c_str());
            return 2;
        }
        (name == "--date" ? o.date : o.day) = value;
    } else if (name == "--out") {
        o.out = value;
    } else if (name == "--expect") {
        o.expect = value;
    } else if (name == "--html") {
        o.html = value;
    } else if (name == "--currency") {
        o.currency = value;
    } else if (name == "--metrics") {
        // The last colon separates the port, so a host that itself contains colons stays in one
        // piece: "[::1]:9100" gives port 9100.
        size_t colon = value.rfind(':');
        long port = 0;
        // A colon at position 0 means the host is empty, so ":9100" is refused. Port 0 is within
        // the accepted range. The parsed port is then dropped and the value stored whole.
        if (colon == std::string::npos || colon == 0 ||
            !parse_int(value.c_str() + colon + 1, 0, 65535, port)) {
            fprintf(stderr, "tallyra %s: --metrics needs HOST:PORT\n", cmd);
            return 2;
        }
        o.metrics = value;
    } else if (name == "--replay") {
        o.replay = value;
    } else if (name == "--device") {
        o.device = value;
    } else if (name == "--rules") {
        o.rules = value;
    } else if (name == "--master") {
        // Stored unchecked, like --slave-of: cmd_init tests the port and refuses the two together,
        // which can be decided only after all options have been read, since they may come in
        // either order.
        o.master_port = value;
    } else if (name == "--slave-of") {
        o.slave_of = value;
    } else if (name == "--credentials") {
        o.credentials = value;
    } else if (name == "--value-file") {
        o.value_file = value;
    } else if (name == "--generate") {
        o.run_generate = true;
    } else if (name == "--to" || name == "--export-to") {
        // Two spellings share one field without clashing, because kOptions gives --to to export
        // alone and --export-to to run alone.
        o.export_to = value;
    } else if (name == "--with-face-log") {
        o.with_face_log = true;
    } else if (name == "--untrack") {
        o.untrack = true;
    } else if (name == "--export-every") {
        if (!parse_int(value.c_str(), 1, 86400, n)) {
            fprintf(stderr, "tallyra %s: --export-every needs a number from 1 to 86400\n", cmd);
            return 2;
        }
        o.export_every = static_cast<int>(n);
    } else if (name == "--rate" || name == "--status-every") {
        // The limit is chosen by name and also goes into the message, so the check and its wording
        // cannot drift apart.
        long hi = name == "--rate" ? 100000 : 3600;
        if (!parse_int(value.c_str(), 1, hi, n)) {
            fprintf(stderr, "tallyra %s: %s needs a number from 1 to %ld\n", cmd, name.c_str(), hi);
            return 2;
        }
        (name == "--rate" ? o.rate : o.status_every) = static_cast<int>(n);
    }
    // Cannot be 0, because parse hands on any result from 0 up as the exit status and the command
    // would never run.
    return -1;
}

// The command's name: the first argument that is neither an option nor the
// value of one; null when there is none.
const char* find_command(int argc, char** argv, int& at) {
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.size() > 1 && a[0] == '-') {
            // Everything before the first "=" is the name; without one, find returns npos and
            // substr keeps the whole argument.
            const OptionSpec* spec = find_option(a.substr(0, a.find('=')));
            // Steps over a value given as a separate argument, so it is not taken for the command:
            // in "tallyra --app-dir shop init", index 1 is the option, "shop" is skipped and at
            // becomes 3. An unknown option counts as having no value; parse later rejects it.
            if (spec && spec->value && a.find('=') == std::string::npos) ++i;
            continue;
        }
        // The position is returned as well as the text, because parse must skip exactly this
        // argument and an equal word may occur again as an operand.
        at = i;
        return argv[i];
    }
    return nullptr;
}

// Returns -1 to go on, otherwise the exit status.
int parse(const Command& c, int argc, char** argv, int command_at, Options& o) {
    // Walks the arguments a second time now that the command is known. Which arguments are values
    // has to be decided as in find_command, or command_at would no longer point at the name.
    for (int i = 1; i < argc; ++i) {
        if (i == command_at) continue;
        std::string a = argv[i];
        // Help wins over whatever follows it, but a faulty option further left has already ended
        // the loop with 2.
        if (a == "-h" || a == "--help") {
            command_help(c);
            return 0;
        }
        // A lone "-" counts as an operand, which config relies on to mean standard input. Operands
        // keep their order in args, and each command judges their number itself.
        if (!(a.size() > 1 && a[0] == '-')) {
            o.args.push_back(a);
            continue;
        }
        size_t eq = a.find('=');
        std::string name = a.substr(0, eq);
        const OptionSpec* spec = find_option(name);
        // An option of another command is reported just like one that does not exist, and so is a
        // flag written with a value, as in --generate=1.
        if (spec == nullptr || !for_command(*spec, c.name) ||
            (spec->value == nullptr && eq != std::string::npos)) {
            fprintf(stderr, "tallyra %s: unknown option %s (see tallyra %s --help)\n", c.name,
                    a.c_str(), c.name);
            return 2;
        }
        std::string value;
        if (spec->value == nullptr) {
            // A flag: no value to read.
        } else if (eq != std::string::npos) {
            // Only the first "=" separates, so a value may contain more of them. Nothing after it
            // gives an empty value, which is not the same as a missing one.
            value = a.substr(eq + 1);
        } else if (i + 1 < argc && i + 1 != command_at) {
            // Takes the next argument whatever it looks like, even with a leading dash, and moves
            // i past it so that it is not read again as an option.
            value = argv[++i];
        } else {
            fprintf(stderr, "tallyra %s: %s needs a value\n", c.name, name.c_str());
            return 2;
        }
        int rc = apply_option(c.name, name, value, o);
        if (rc >= 0) return rc;
    }
    // Paths are built as app_dir plus "/name"; an empty directory would make them start at the
    // root of the file system.
    if (o.app_dir.empty()) o.app_dir = ".";
    // Worked out after the loop so that it follows the final --app-dir wherever that stood on the
    // command line. An empty --db value ends up here too.
    if (o.db.empty()) o.db = o.app_dir + "/DB/retail.db";
    return -1;
}

}  // namespace

}  // namespace tallyra_cli

int main(int argc, char** argv) {
    using namespace tallyra_cli;
    int at = 0;
    const char* name = find_command(argc, argv, at);
    // Runs only when no command was found. With one present, as in "tallyra --help init", the
    // option is left to parse, which prints the help of init instead.
    for (int i = 1; i < argc && name == nullptr; ++i) {
        if (strcmp(argv[i], "--version") == 0) {
            // The library actually loaded may differ from the header built against.
            printf("tallyra %s (library %s)\n", TLX_VERSION_TEXT, tlx_version());
            return 0;
        }
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0) {
            usage(stdout);
            return 0;
        }
    }
    // No command and no request for help or version is a usage error, hence stderr and status 2.
    if (name == nullptr) {
        usage(stderr);
        return 2;
    }
    // help and version as plain words have no entry in kCommands, so they are handled before the
    // table is searched; anything after them is ignored.
    if (strcmp(name, "help") == 0) {
        usage(stdout);
        return 0;
    }
    if (strcmp(name, "version") == 0) {
        printf("tallyra %s (library %s)\n", TLX_VERSION_TEXT, tlx_version());
        return 0;
    }
    for (const Command& c : kCommands) {
        if (strcmp(name, c.name) != 0) continue;
        set_command_name(c.name);
        Options o;
        // The options are built afresh for the one command that runs; a status of 0 or more, from
        // --help or a usage error, returns before the command has touched anything.
        int rc = parse(c, argc, argv, at, o);
        if (rc >= 0) return rc;
        // A non-zero result also prints where the engine's log is, provided engine_log_path has a
        // path: the file use_app_log set up or one named by TLX_LOG. With TLX_LOG set to syslog,
        // stderr or none there is no file to point at.
        rc = c.run(o);
        // Whatever went wrong, the engine's own account of it is in its log.
        if (rc != 0 && !engine_log_path().empty())
            fprintf(stderr, "tallyra %s: engine log: %s\n", c.name, engine_log_path().c_str());
        return rc;
    }
    // Reached only when the loop matched nothing, since a match always returns from inside it.
    fprintf(stderr, "tallyra: unknown command %s\n\n", name);
    usage(stderr);
    return 2;
}
