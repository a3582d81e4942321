// The tallyra host program's inside: the options every command shares, the
// command entry points, the event-time text helpers and the few database
// helpers the reading commands use. The program drives the engine only through
// include/tallyra.h and reads what it recorded straight from the database file.
#pragma once

#include <json/json.h>
#include <sqlite3.h>
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tallyra.h"

namespace tallyra_cli {

struct Options {
    std::string app_dir = "tallyra-app";
    std::string db;                 // default app_dir/DB/retail.db
    std::vector<std::string> args;  // positional arguments after the command
    // generate
    uint64_t seed = 1;
    std::string date;  // YYYY-MM-DD, default today
    int cameras = 4;
    int traffic = 300;
    std::string out;     // default stdout
    std::string expect;  // default stderr
    // report
    std::string html;
    std::string day;       // YYYY-MM-DD of the hourly charts, default the last day
    std::string currency;  // of the sales, default GENERAL currency of retail.ini
    // run
    std::string replay;         // event file to feed
    bool run_generate = false;  // feed a generated store day instead
    int rate = 10;              // events per second
    int status_every = 5;       // seconds between status lines
    std::string rules;          // rules ini file to set up and watch
    // init
    std::string master_port;  // --master PORT
    std::string slave_of;     // --slave-of HOST:PORT
    std::string credentials;  // file of the user name and password lines
    // config set
    std::string value_file;
    // report
    std::string device;   // one device of a master's database
    std::string metrics;  // HOST:PORT of the metrics page, empty for none
    // export, and run --export-to
    std::string export_to;  // postgresql:// URL
    bool with_face_log = false;
    bool untrack = false;
    int export_every = 30;  // seconds between the passes of run
};

// The running command's name ("replay"), for messages: "tallyra replay: ...".
void set_command_name(const char* name);
const char* command_name();

int cmd_init(const Options& o);
int cmd_generate(const Options& o);
int cmd_replay(const Options& o);
int cmd_report(const Options& o);
int cmd_query(const Options& o);
int cmd_check_ini(const Options& o);
int cmd_run(const Options& o);
int cmd_config(const Options& o);
int cmd_check_rules(const Options& o);
int cmd_status(const Options& o);

// The metrics page of run (metrics.cpp): serves /metrics and /healthz on
// address (HOST:PORT; port 0 picks a free one) until stop_metrics. The port
// it listens on, or 0 with a message when the address cannot be bound. /healthz answers 503 once
// the writer has made no progress for longer than this with records waiting.
constexpr int64_t kHealthyWriterIdleMs = 10000;
int start_metrics(const std::string& address);
void stop_metrics();
int cmd_export(const Options& o);
// The continuous export of run when --export-to is given (export.cpp):
// start is true when there is none or it started, with a message otherwise.
bool start_run_export(const Options& o);
void stop_run_export(const Options& o);

// Hands one event object (docs/events.md) to the engine: the record
// function's status, or -1 with problem saying why the event is malformed.
int32_t feed_event(const Json::Value& v, const std::string& device, std::string& problem);

// Event times are local times written "YYYY-MM-DD HH:MM:SS". Parsing checks
// every field's range and fills the weekday, day of year and daylight flag
// the way the C library's local-time conversion sees that time.
bool parse_local_time(const std::string& text, TlxTime& out);
std::string format_local_time(const TlxTime& t);
// Days since 1970-01-01 of a civil date, and the weekday (0 = Sunday) of one.
int64_t days_from_civil(int y, int m, int d);
int weekday_of(int y, int m, int d);
bool parse_date(const std::string& text, int& y, int& m, int& d);
std::string today_text();

// Makes the application directory usable by the engine: creates it and its
// DB folder, writes a minimal retail.ini when there is none, and points
// TLX_APP_DIR at it; cam_count sizes a new retail.ini. False with a message on stderr when that
// fails.
bool prepare_app_dir(const Options& o, int cam_count);
// Points the engine log (TLX_LOG) at tallyra.log in the application
// directory unless the caller chose a sink; must run before the engine logs
// its first line. engine_log_path() is then the file the lines go to, or
// empty when they go to syslog, stderr or nowhere.
void use_app_log(const Options& o);
const std::string& engine_log_path();
// A value of the GENERAL section of retail.ini in the application directory
// ("" when the key is missing); false when there is no readable retail.ini.
bool general_value(const Options& o, const char* key, std::string& value);
// The device id the engine uses for its own records (GENERAL device_id).
std::string local_device_id(const Options& o);
// A new random (version 4) UUID: the device id of a new application directory.
std::string new_device_id();
// The local time now, "YYYY-MM-DD HH:MM:SS": the start of every status line.
std::string local_time_now();
// The whole of a file, or of standard input for "-"; false when unreadable.
bool read_text_file(const std::string& path, std::string& text);
// Prints what the rules file would set up and every problem in it, each
// line prefixed; the number of problems, or -1 when the file cannot be loaded.
int print_rules_check(const std::string& path, const char* prefix);
// The engine's sync state in words from the status files and sync.db of the
// application directory: for a slave the state and backlog, for a master
// the connected slaves and what each device delivered since since_utc;
// "standalone" otherwise.
std::string sync_state_words(const Options& o, int64_t since_utc);
// Opens the engine on o.db after prepare_app_dir; false with a message.
// for_reading opens it for queries only (the reading commands), which works
// beside an engine another process has open.
bool open_engine(const Options& o, bool for_reading = false);
// For the reading commands: true when o.db exists; otherwise says so, naming
// the path, and creates nothing (only init, run and replay create a store).
bool require_database(const Options& o);
// The engine's queue counters, all five.
TlxQueueCounters queue_counters();

// A read-only connection to the database file; null with a message when the
// file is missing or unreadable.
sqlite3* open_readonly(const std::string& path);
bool table_exists(sqlite3* db, const char* name);
// First column of the first row as an integer, or fallback.
int64_t query_int(sqlite3* db, const char* sql, int64_t fallback);

// The figures of the report, summed over devices and cameras, one bucket
// per day (day tables), per hour of a day (hour tables) and per month (month
// tables).
struct Bucket {
    int64_t visitors = 0, completed = 0, stay_min = 0, shopping_min = 0, shopping_count = 0;
    double sales = 0;
    int64_t transactions = 0;
    int64_t people_in = 0, people_out = 0;  // physical counters only
    int64_t human_in = 0, human_out = 0;
    int64_t oos_alarms = 0, oos_sec = 0;
    int64_t queue_samples = 0, queue_length_sum = 0, queue_length_alarms = 0,
            queue_checkout_alarms = 0;
    int64_t suspects = 0;
    std::map<std::string, int64_t> stops;  // heat map stops by "cam C region R"
    // People counters by name, in and out; virtual counters are marked.
    std::map<std::string, std::pair<int64_t, int64_t>> counters;
};

// Figure groups: each prints one block of the text report and one chart.
enum Group { kTraffic, kStay, kSales, kPeople, kHuman, kHeatmap, kOos, kQueue, kSuspect, kGroups };

struct Figures {
    bool present[kGroups] = {};
    std::map<std::string, Bucket> days;
    std::map<std::string, std::map<int, Bucket>> hours;
    std::map<std::string, Bucket> months;  // "YYYY-MM"
};

const char* group_title(Group g);
// Reads every summary table the database has; false with a message when the
// file cannot be read.
// device, when not empty, keeps the figures of that device alone.
bool read_figures(const std::string& db_path, Figures& f, const std::string& device = "");
// The devices whose figures a database holds (a master's holds its shops').
std::vector<std::string> report_devices(sqlite3* db);
// Makes every summary table of the connection show one device's rows only.
bool filter_to_device(sqlite3* db, const std::string& device);
// One row per device: visitors, visits, people in and out, alarms and the
// last record received from it.
void print_chain_table(sqlite3* db, const std::vector<std::string>& devices);
// What the page says about itself: the store (GENERAL device_name), the
// currency of the sales (GENERAL currency), the day of the hourly charts and
// when it was made.
struct PageInfo {
    std::string db_path;
    std::string store_name;
    std::string currency;
    std::string day;        // a key of Figures::hours, or empty for none
    std::string generated;  // local time text
    std::string devices;    // which devices the figures are of, when several are held
};
// One self-contained XHTML page: per present group inline SVG bar charts,
// one unit per chart, each followed by a table of its numbers; hourly charts
// of info.day, daily charts when there are several days, and the months.
bool write_html(const Figures& f, const PageInfo& info, const std::string& path);

// "status N: TEXT" of an engine status, for messages.
std::string status_text(int32_t status);

// UTF-16 text of a fixed field (up to its NUL) as UTF-8.
std::string utf16_to_utf8(const tlx_wchar* s, size_t max_units);
// Copies text into a fixed char field, always NUL-terminated.
void copy_field(char* dst, size_t size, const std::string& src);

}  // namespace tallyra_cli
