// One export pass: the exported tables' layout read from the engine's
// database, their PostgreSQL counterparts, and the copy of what changed
// (or, the first time, of everything) through COPY into a staging table and
// an upsert on each table's key, committed together with the table's new
// position.
#include <libpq-fe.h>
#include <math.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "core/util/util.h"
#include "export/export.h"

namespace tlx {

namespace {

// The fixed tables beyond the roll-ups, in export order.
const char* const kOtherTables[] = {
    "COUNTER_DEVICE_INFO", "POS_TRANSACTION",     "POS_DETAIL",      "OOS_ALARM_LOG",
    "QUEUE_LOG",           "SUSPECT_LOG",         "SYS_LOG",         "DEVICE_INFO",
    "CAMERA_INFO",         "HEATMAP_REGION_INFO", "OOS_REGION_INFO", "HUMAN_COUNTER_REGION_INFO",
};
const char* const kFaceLog = "FACE_RECOGNITION_LOG";
// Face-level roll-up: per person, not per installation, and not a figure of
// the chain.
const char* const kNotExported[] = {"summary_face_data"};

// Rows read from the engine per chunk: each chunk is one short read, so the
// writer's checkpoints never wait long behind the export.
constexpr int kChunkRows = 20000;

enum class Kind { Int, Real, Money, Text, LocalTime, UtcTime };

struct Column {
    std::string expr;  // what the engine-side select reads
    std::string pg;    // the PostgreSQL name (lower case)
    Kind kind;
    bool key = false;
};

struct TableSpec {
    std::string name;  // as in the engine
    std::string pg;    // lower case
    std::vector<Column> cols;
};

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}
std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return s;
}

bool has(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

// The declared type and name decide the PostgreSQL type: whole seconds
// since the epoch become timestamptz, the engine's local date-times
// timestamp (they carry no zone: each shop's own clock), money numeric.
Kind kind_of(const std::string& name, const std::string& declared) {
    std::string t = upper(declared), n = upper(name);
    if (has(t, "INT")) return has(n, "TIMESTAMP") ? Kind::UtcTime : Kind::Int;
    if (has(t, "FLOAT") || has(t, "REAL") || has(t, "DOUBLE"))
        return has(n, "AMOUNT") ? Kind::Money : Kind::Real;
    if (has(t, "DATE") || has(t, "TIME")) return Kind::LocalTime;
    return Kind::Text;
}

const char* pg_type(Kind k) {
    switch (k) {
        case Kind::Int:
            return "bigint";
        case Kind::Real:
            return "double precision";
        case Kind::Money:
            return "numeric";
        case Kind::Text:
            return "text";
        case Kind::LocalTime:
            return "timestamp";
        case Kind::UtcTime:
            return "timestamptz";
    }
    return "text";
}

std::string pg_ident(const std::string& name) {
    return "\"" + name + "\"";
}

// The engine's key of a table: its primary key, else its first unique
// index; empty when it has neither.
std::vector<std::string> engine_key(CppSQLite3DB& db, const std::string& table,
                                    const std::vector<std::pair<int, std::string>>& pk) {
    std::vector<std::string> key;
    for (const auto& p : pk) key.push_back(p.second);
    if (!key.empty()) return key;
    std::vector<std::string> unique;
    {
        CppSQLite3Query q = db.execQuery(("pragma index_list([" + table + "])").c_str());
        for (; !q.eof(); q.nextRow())
            if (q.getIntField(2) == 1 && q.getIntField(4) == 0)
                unique.push_back(q.getStringField(1));
    }
    for (const std::string& index : unique) {
        CppSQLite3Query q = db.execQuery(("pragma index_info([" + index + "])").c_str());
        for (; !q.eof(); q.nextRow()) key.push_back(q.getStringField(2));
        if (!key.empty()) return key;
    }
    return key;
}

bool read_spec(CppSQLite3DB& db, const std::string& table, TableSpec& spec) {
    spec.name = table;
    spec.pg = lower(table);
    spec.cols.clear();
    std::vector<std::pair<int, std::string>> pk;
    bool has_device = false;
    {
        CppSQLite3Query q = db.execQuery(("pragma table_info([" + table + "])").c_str());
        for (; !q.eof(); q.nextRow()) {
            std::string name = q.getStringField(1), type = q.getStringField(2);
            // Features and other binary values stay in the engine; the
            // picture paths are text and travel.
            if (has(upper(type), "BLOB")) continue;
            Column c{"[" + name + "]", lower(name), kind_of(name, type)};
            if (q.getIntField(5) > 0) pk.push_back({q.getIntField(5), name});
            if (c.pg == "device_id") has_device = true;
            spec.cols.push_back(c);
        }
    }
    if (spec.cols.empty()) return false;
    std::sort(pk.begin(), pk.end());
    std::vector<std::string> key = engine_key(db, table, pk);
    for (const std::string& k : key)
        for (Column& c : spec.cols)
            if (c.pg == lower(k)) c.key = true;
    if (key.empty()) {
        // A log without a key: the row is named by its rowid in the engine
        // and its time, so a rowid the engine hands out again after
        // retention emptied the table names a new row, never an old one.
        spec.cols.push_back({"rowid", "src_rowid", Kind::Int, true});
        for (Column& c : spec.cols)
            if (c.kind == Kind::UtcTime) {
                c.key = true;
                break;
            }
    }
    if (!has_device) {
        // Sale lines carry the visit's entry; its device is the sale's.
        std::string expr =
            table == "POS_DETAIL"
                ? "coalesce((select f.DEVICE_ID from FACE_RECOGNITION_DETAIL f where f.ENTRY_ID = "
                  "[POS_DETAIL].[ENTRY_ID]), '')"
                : "''";
        spec.cols.insert(spec.cols.begin(), {expr, "device_id", Kind::Text});
    }
    return true;
}

// ---- Values in COPY text form -------------------------------------------------

void append_escaped(std::string& out, const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                break;  // PostgreSQL text holds no NUL
            default:
                out += c;
        }
    }
}

bool all_ascii(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) return false;
    return true;
}

int digits(const char* s, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) {
        if (!isdigit(static_cast<unsigned char>(s[i]))) return -1;
        v = v * 10 + (s[i] - '0');
    }
    return v;
}

// "YYYY-MM-DD", optionally followed by " HH:MM" or " HH:MM:SS[.fff]", with
// every field in range: what PostgreSQL takes as a timestamp.
bool valid_local_time(const char* s, size_t n) {
    if (n < 10 || s[4] != '-' || s[7] != '-') return false;
    int y = digits(s, 4), m = digits(s + 5, 2), d = digits(s + 8, 2);
    if (y < 1 || m < 1 || m > 12 || d < 1) return false;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    if (d > kDays[m - 1] || (m == 2 && d == 29 && !leap)) return false;
    if (n == 10) return true;
    if (n < 16 || (s[10] != ' ' && s[10] != 'T') || s[13] != ':') return false;
    int hh = digits(s + 11, 2), mm = digits(s + 14, 2);
    if (hh < 0 || hh > 23 || mm < 0 || mm > 59) return false;
    if (n == 16) return true;
    if (n < 19 || s[16] != ':') return false;
    int ss = digits(s + 17, 2);
    if (ss < 0 || ss > 59) return false;
    if (n == 19) return true;
    if (s[19] != '.' || n == 20) return false;
    return digits(s + 20, static_cast<int>(n - 20)) >= 0 && n <= 26;
}

// Appends one value; false when it cannot be given in the column's type
// (it then travels as NULL).
void append_value(std::string& out, CppSQLite3Query& q, int i, Kind kind) {
    int type = q.fieldDataType(i);
    if (type == SQLITE_NULL) {
        out += "\\N";
        return;
    }
    char buf[64];
    switch (kind) {
        case Kind::Int:
        case Kind::UtcTime: {
            int64_t v = 0;
            if (type == SQLITE_INTEGER) {
                v = q.getInt64Field(i);
            } else {
                // A text or real value whose whole text is a number.
                const char* t = q.getStringField(i, nullptr);
                char* end = nullptr;
                double d = t ? strtod(t, &end) : 0;
                if (!t || end == t || *end != '\0' || !isfinite(d) || d != floor(d) ||
                    fabs(d) > 9.2e18) {
                    out += "\\N";
                    return;
                }
                v = static_cast<int64_t>(d);
            }
            if (kind == Kind::Int) {
                snprintf(buf, sizeof buf, "%lld", static_cast<long long>(v));
            } else {
                time_t when = static_cast<time_t>(v);
                struct tm t;
                if (v < -62135596800LL || v > 253402300799LL || gmtime_r(&when, &t) == nullptr) {
                    out += "\\N";
                    return;
                }
                strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S+00", &t);
            }
            out += buf;
            return;
        }
        case Kind::Real:
        case Kind::Money: {
            double d = 0;
            if (type == SQLITE_INTEGER || type == SQLITE_FLOAT) {
                d = q.getFloatField(i);
            } else {
                const char* t = q.getStringField(i, nullptr);
                char* end = nullptr;
                d = t ? strtod(t, &end) : 0;
                if (!t || end == t || *end != '\0') {
                    out += "\\N";
                    return;
                }
            }
            if (!isfinite(d)) {
                out += "\\N";
                return;
            }
            // Fifteen significant digits give back the decimal a sum of
            // prices was meant to be (12.34, not 12.339999999999999).
            snprintf(buf, sizeof buf, "%.15g", d);
            out += buf;
            return;
        }
        case Kind::LocalTime: {
            const char* t = q.getStringField(i, nullptr);
            size_t n = t ? strlen(t) : 0;
            if (type == SQLITE_TEXT && t && valid_local_time(t, n)) {
                out.append(t, n);
            } else {
                out += "\\N";
            }
            return;
        }
        case Kind::Text: {
            const char* t = q.getStringField(i, nullptr);
            size_t n = t ? strlen(t) : 0;
            if (t == nullptr) {
                out += "\\N";
            } else if (all_ascii(t, n)) {
                append_escaped(out, t, n);
            } else {
                // The server takes UTF-8 only: text in another form is
                // repaired on the way.
                std::string fixed = utf16_to_utf8(utf8_to_utf16(std::string(t, n)));
                append_escaped(out, fixed.data(), fixed.size());
            }
            return;
        }
    }
}

// ---- The server side ----------------------------------------------------------

struct PgDeleter {
    void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultDeleter {
    void operator()(PGresult* r) const { PQclear(r); }
};
using PgConn = std::unique_ptr<PGconn, PgDeleter>;
using PgResult = std::unique_ptr<PGresult, ResultDeleter>;

// The server's message without its line end.
std::string pg_error(PGconn* c) {
    std::string e = PQerrorMessage(c);
    while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.pop_back();
    return e;
}

class PgSession {
  public:
    explicit PgSession(PGconn* c) : c_(c) {}
    // Runs a command or query; false with a log line on failure.
    bool run(const std::string& sql, PgResult* out = nullptr) {
        PgResult r(PQexec(c_, sql.c_str()));
        return check(r, out);
    }
    bool run(const std::string& sql, const std::vector<std::string>& params,
             PgResult* out = nullptr) {
        std::vector<const char*> values;
        for (const std::string& p : params) values.push_back(p.c_str());
        PgResult r(PQexecParams(c_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                values.data(), nullptr, nullptr, 0));
        return check(r, out);
    }
    bool copy_begin(const std::string& sql) {
        PgResult r(PQexec(c_, sql.c_str()));
        if (PQresultStatus(r.get()) == PGRES_COPY_IN) return true;
        log("export_pass: %s", pg_error(c_).c_str());
        return false;
    }
    bool copy_data(const std::string& data) {
        if (data.empty()) return true;
        if (PQputCopyData(c_, data.data(), static_cast<int>(data.size())) == 1) return true;
        log("export_pass: %s", pg_error(c_).c_str());
        return false;
    }
    bool copy_end() {
        if (PQputCopyEnd(c_, nullptr) != 1) {
            log("export_pass: %s", pg_error(c_).c_str());
            return false;
        }
        bool ok = true;
        while (PGresult* raw = PQgetResult(c_)) {
            PgResult r(raw);
            if (PQresultStatus(raw) != PGRES_COMMAND_OK) {
                log("export_pass: %s", pg_error(c_).c_str());
                ok = false;
            }
        }
        return ok;
    }
    // Abandons an open transaction (and a copy in progress); the server
    // rolls it back.
    void rollback() {
        if (PQtransactionStatus(c_) == PQTRANS_ACTIVE) {
            PQputCopyEnd(c_, "export pass abandoned");
            while (PGresult* r = PQgetResult(c_)) PQclear(r);
        }
        if (PQtransactionStatus(c_) != PQTRANS_IDLE) PgResult(PQexec(c_, "rollback"));
    }

  private:
    bool check(PgResult& r, PgResult* out) {
        ExecStatusType s = PQresultStatus(r.get());
        if (s != PGRES_COMMAND_OK && s != PGRES_TUPLES_OK) {
            log("export_pass: %s", pg_error(c_).c_str());
            return false;
        }
        if (out) *out = std::move(r);
        return true;
    }
    PGconn* c_;
};

bool valid_schema(const std::string& s) {
    if (s.empty() || s.size() > 63 || !(islower(static_cast<unsigned char>(s[0])) || s[0] == '_'))
        return false;
    for (char c : s)
        if (!(islower(static_cast<unsigned char>(c)) || isdigit(static_cast<unsigned char>(c)) ||
              c == '_'))
            return false;
    return true;
}

bool url_has_password(const std::string& url) {
    char* err = nullptr;
    PQconninfoOption* opts = PQconninfoParse(url.c_str(), &err);
    if (err) PQfreemem(err);
    if (opts == nullptr) return false;
    bool found = false;
    for (PQconninfoOption* o = opts; o->keyword; ++o)
        if (strcmp(o->keyword, "password") == 0 && o->val && *o->val) found = true;
    PQconninfoFree(opts);
    return found;
}

// Connects with bounded waits: the connect, and TCP keep-alives and a user
// timeout so a cut network fails the pass instead of holding it. The
// server's side of the session gets keep-alives and an idle-transaction
// limit too, so a session whose exporter vanished mid-pass ends within a
// minute and frees its locks for the next pass. The URL's own settings win
// over these.
PgConn connect_server(const ExportRequest& req) {
    std::vector<const char*> keys = {"connect_timeout",  "keepalives",
                                     "keepalives_idle",  "keepalives_interval",
                                     "keepalives_count", "tcp_user_timeout",
                                     "application_name", "client_encoding",
                                     "options",          "dbname"};
    std::vector<const char*> values = {
        "10",
        "1",
        "10",
        "3",
        "3",
        "20000",
        "tallyra-export",
        "UTF8",
        "-c tcp_keepalives_idle=10 -c tcp_keepalives_interval=3 -c tcp_keepalives_count=3 "
        "-c idle_in_transaction_session_timeout=60000",
        req.url.c_str()};
    if (!req.password.empty() && !url_has_password(req.url)) {
        keys.push_back("password");
        values.push_back(req.password.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PgConn c(PQconnectdbParams(keys.data(), values.data(), 1));
    if (!c || PQstatus(c.get()) != CONNECTION_OK) {
        // libpq's message names host and user, never the password.
        log("export_pass: cannot connect: %s", c ? pg_error(c.get()).c_str() : "out of memory");
        return nullptr;
    }
    // The server's notices ("already exists, skipping") are not news.
    PQsetNoticeProcessor(
        c.get(), [](void*, const char*) {}, nullptr);
    log("export_pass: connected to %s:%s, database %s", PQhost(c.get()), PQport(c.get()),
        PQdb(c.get()));
    return c;
}

std::string column_list(const TableSpec& t, bool keys_only) {
    std::string s;
    for (const Column& c : t.cols)
        if (!keys_only || c.key) s += (s.empty() ? "" : ", ") + pg_ident(c.pg);
    return s;
}

// Creates the table when missing and adds the columns an engine upgrade
// brought since.
bool ensure_pg_table(PgSession& pg, const std::string& schema, const TableSpec& t) {
    std::string q = pg_ident(schema) + "." + pg_ident(t.pg);
    std::string ddl = "create table if not exists " + q + " (";
    for (const Column& c : t.cols) ddl += pg_ident(c.pg) + " " + pg_type(c.kind) + ", ";
    ddl += "primary key (" + column_list(t, true) + "))";
    if (!pg.run(ddl)) return false;
    PgResult have;
    if (!pg.run("select column_name from information_schema.columns where table_schema = $1 and "
                "table_name = $2",
                {schema, t.pg}, &have))
        return false;
    std::set<std::string> present;
    for (int i = 0; i < PQntuples(have.get()); ++i) present.insert(PQgetvalue(have.get(), i, 0));
    for (const Column& c : t.cols)
        if (!present.count(c.pg) && !pg.run("alter table " + q + " add column if not exists " +
                                            pg_ident(c.pg) + " " + pg_type(c.kind)))
            return false;
    return true;
}

struct Position {
    std::string log_id;
    int64_t position = 0;
    // For a table followed by its rowid mark: the last rowid sent and what
    // that row held, so a table whose rowids were handed out anew is known.
    bool has_mark = false;
    int64_t mark = 0;
    std::string mark_row;
};

// What identifies a face log row beside its rowid: a row found at the mark
// with other values means the rowids were handed out anew (a VACUUM of a
// table without an INTEGER PRIMARY KEY, a rewrite, a log emptied and
// refilled).
const char* const kMarkRow =
    "quote([DEVICE_ID]) || ',' || quote([CAM_IDX]) || ',' || quote([FACE_ID]) || ',' || "
    "quote([FACE_UUID]) || ',' || quote([UTC_TIMESTAMP]) || ',' || quote([LOCAL_TIME])";

// Whether the rows up to the mark are still the ones sent, and the table's
// last rowid. The row at the mark must be the one sent; when retention took
// it, no row may lie at or below it (rowids are handed out above the
// largest one, so a lower row is one renumbered or given again).
bool mark_holds(CppSQLite3DB& db, const std::string& table, const Position& p, int64_t& last) {
    std::string t = "[" + table + "]";
    CppSQLite3Statement st = db.compileStatement(
        ("select (select coalesce(max(rowid), 0) from " + t + "), (select " + kMarkRow + " from " +
         t + " where rowid = ?1), exists(select 1 from " + t + " where rowid <= ?1)")
            .c_str());
    st.bind(1, p.mark);
    CppSQLite3Query q = st.execQuery();
    last = q.getInt64Field(0);
    if (q.fieldDataType(1) == SQLITE_NULL) return q.getIntField(2) == 0;
    return p.mark_row == q.getStringField(1);
}

}  // namespace

std::vector<std::string> export_tables(CppSQLite3DB& db, bool with_face_log) {
    std::set<std::string> present;
    {
        CppSQLite3Query q = db.execQuery("select name from sqlite_master where type = 'table'");
        for (; !q.eof(); q.nextRow()) present.insert(q.getStringField(0));
    }
    std::vector<std::string> out;
    for (const std::string& name : present) {
        if (name.rfind("summary_", 0) != 0) continue;
        bool skip = false;
        for (const char* n : kNotExported) skip = skip || name == n;
        if (!skip) out.push_back(name);
    }
    for (const char* n : kOtherTables)
        if (present.count(n)) out.push_back(n);
    if (with_face_log && present.count(kFaceLog)) out.push_back(kFaceLog);
    return out;
}

namespace {

// Copies one table's rows (all of them when whole, else those in flight,
// and for a table followed by its mark those above the mark) into the open
// transaction's staging table and upserts them. Rows read may be newer than
// the pass's start: they carry at least every change up to it, and their
// own later changes come again with the next pass. mark, when given, comes
// back as the last rowid read above it and that row's values.
bool copy_table(CppSQLite3DB& db, PgSession& pg, const std::string& schema, const TableSpec& t,
                bool whole, int64_t table_id, bool any_in_flight, Position* mark, int64_t& rows) {
    std::string target = pg_ident(schema) + "." + pg_ident(t.pg);
    if (!pg.run("create temporary table tlx_stage (like " + target + ") on commit drop"))
        return false;
    std::string cols = column_list(t, false);
    if (!pg.copy_begin("copy tlx_stage (" + cols + ") from stdin")) return false;
    std::string head = "select rowid";
    for (const Column& c : t.cols) head += ", " + c.expr;
    if (mark) head += std::string(", ") + kMarkRow;
    head += " from [" + t.name + "] where rowid > ?1";
    const std::string tail = " order by rowid limit " + std::to_string(kChunkRows);
    const std::string changed =
        " and rowid in (select rid from tlx_export_inflight where tbl = ?2)";
    // The reads of this copy, each from its first rowid on: everything; or
    // the rows changed in place (below the mark, when there is one) and
    // then the rows appended above the mark.
    struct Read {
        std::string sql;
        int64_t from;
        bool sets_mark;
    };
    std::vector<Read> reads;
    if (whole) {
        reads.push_back({head + tail, INT64_MIN, mark != nullptr});
    } else if (!mark) {
        reads.push_back({head + changed + tail, INT64_MIN, false});
    } else {
        if (any_in_flight)
            reads.push_back({head + " and rowid <= ?3" + changed + tail, INT64_MIN, false});
        reads.push_back({head + tail, mark->mark, true});
    }
    const int64_t old_mark = mark ? mark->mark : 0;
    if (mark && whole) {
        mark->mark = 0;
        mark->mark_row.clear();
    }
    const int mark_col = static_cast<int>(t.cols.size()) + 1;
    std::string buf;
    bool ok = true;
    for (size_t r = 0; ok && r < reads.size(); ++r) {
        int64_t after = reads[r].from;
        for (;;) {
            int n = 0, read = 0;
            buf.clear();
            try {
                CppSQLite3Statement st = db.compileStatement(reads[r].sql.c_str());
                st.bind(1, after);
                if (reads[r].sql.find("?2") != std::string::npos) st.bind(2, table_id);
                if (reads[r].sql.find("?3") != std::string::npos) st.bind(3, old_mark);
                CppSQLite3Query q = st.execQuery();
                for (; !q.eof(); q.nextRow()) {
                    after = q.getInt64Field(0);
                    ++read;
                    if (reads[r].sets_mark) {
                        mark->mark = after;
                        mark->mark_row = q.getStringField(mark_col);
                    }
                    bool null_key = false;
                    std::string line;
                    for (size_t i = 0; i < t.cols.size(); ++i) {
                        if (i) line += '\t';
                        size_t at = line.size();
                        append_value(line, q, static_cast<int>(i) + 1, t.cols[i].kind);
                        if (t.cols[i].key && line.compare(at, std::string::npos, "\\N") == 0)
                            null_key = true;
                    }
                    // A key the server cannot hold: the row has no place there.
                    if (null_key) continue;
                    line += '\n';
                    buf += line;
                    ++n;
                }
            } catch (CppSQLite3Exception& e) {
                log_db_error("export_pass", e);
                ok = false;
                break;
            }
            rows += n;
            if (!pg.copy_data(buf)) return false;
            if (read < kChunkRows) break;
        }
    }
    if (!pg.copy_end() || !ok) return false;
    std::string keys = column_list(t, true);
    std::string sql = "insert into " + target + " as t (" + cols + ") select distinct on (" + keys +
                      ") " + cols + " from tlx_stage on conflict (" + keys + ") do ";
    std::string set, old_row, new_row;
    for (const Column& c : t.cols) {
        if (c.key) continue;
        set += (set.empty() ? "" : ", ") + pg_ident(c.pg) + " = excluded." + pg_ident(c.pg);
        old_row += (old_row.empty() ? "" : ", ") + std::string("t.") + pg_ident(c.pg);
        new_row += (new_row.empty() ? "" : ", ") + std::string("excluded.") + pg_ident(c.pg);
    }
    if (set.empty()) {
        sql += "nothing";
    } else {
        // A row that did not change is not written again.
        sql += "update set " + set + " where (" + old_row + ") is distinct from (" + new_row + ")";
    }
    return pg.run(sql);
}

}  // namespace

int32_t export_pass(const ExportRequest& req, ExportCounts* counts) {
    ExportCounts local;
    ExportCounts& c = counts ? *counts : local;
    c = ExportCounts();
    if (req.db_path.empty() || req.url.empty()) {
        log("export_pass: database path and target URL are required");
        return 2;
    }
    if (req.url.rfind("postgresql://", 0) != 0 && req.url.rfind("postgres://", 0) != 0) {
        log("export_pass: the target is not a postgresql:// URL");
        return 2;
    }
    if (!valid_schema(req.schema)) {
        log("export_pass: schema name must be lower-case letters, digits and underscores");
        return 2;
    }
    if (!file_exists(req.db_path)) {
        log("export_pass: no database at %s", req.db_path.c_str());
        return 6;
    }
    CppSQLite3DB db;
    std::vector<std::string> tables;
    std::string log_id;
    std::vector<TrackedTable> tracked;
    std::vector<TableSpec> specs;
    try {
        db.open(req.db_path.c_str());
        db.setBusyTimeout(10000);
        tables = export_tables(db, req.with_face_log);
        if (!ensure_tracking(db, tables, log_id, tracked)) return -1;
        for (const std::string& t : tables) {
            TableSpec s;
            if (read_spec(db, t, s)) specs.push_back(s);
        }
    } catch (CppSQLite3Exception& e) {
        log_db_error("export_pass", e);
        return db.isOpen() ? -1 : 6;
    }
    std::map<std::string, TrackedTable> track;
    for (const TrackedTable& t : tracked) track[t.name] = t;

    PgConn conn = connect_server(req);
    if (!conn) return -1;
    PgSession pg(conn.get());
    const std::string s = pg_ident(req.schema);
    PgResult locked;
    // One exporter per schema at a time; the lock ends with the session.
    if (!pg.run("select pg_try_advisory_lock(hashtext($1))", {"tallyra-export:" + req.schema},
                &locked))
        return -1;
    if (strcmp(PQgetvalue(locked.get(), 0, 0), "t") != 0) {
        log("export_pass: another export into schema %s is running", req.schema.c_str());
        return -1;
    }
    PgResult target;
    if (!pg.run("create schema if not exists " + s) ||
        !pg.run(
            "create table if not exists " + s +
            ".tallyra_export_state (table_name text primary key, log_id text not null, "
            "position bigint not null, rows_exported bigint not null default 0, full_copies "
            "bigint not null default 0, updated_at timestamptz not null default now(), mark_rowid "
            "bigint, mark_row text)") ||
        // State tables made before the face log was followed by its mark.
        !pg.run("alter table " + s +
                ".tallyra_export_state add column if not exists mark_rowid bigint, add column if "
                "not exists mark_row text") ||
        !pg.run("create table if not exists " + s +
                ".tallyra_export_target (target_id text primary key)") ||
        !pg.run("insert into " + s +
                    ".tallyra_export_target select $1 where not exists (select 1 from " + s +
                    ".tallyra_export_target)",
                {new_uuid()}) ||
        !pg.run("select target_id from " + s + ".tallyra_export_target limit 1", &target))
        return -1;
    const std::string target_id = PQgetvalue(target.get(), 0, 0);
    for (const TableSpec& t : specs)
        if (!ensure_pg_table(pg, req.schema, t)) return -1;

    std::map<std::string, Position> positions;
    PgResult state;
    if (!pg.run("select table_name, log_id, position, mark_rowid, mark_row from " + s +
                    ".tallyra_export_state",
                &state))
        return -1;
    for (int i = 0; i < PQntuples(state.get()); ++i) {
        Position& p = positions[PQgetvalue(state.get(), i, 0)];
        p.log_id = PQgetvalue(state.get(), i, 1);
        p.position = atoll(PQgetvalue(state.get(), i, 2));
        p.has_mark = !PQgetisnull(state.get(), i, 3);
        p.mark = atoll(PQgetvalue(state.get(), i, 3));
        p.mark_row = PQgetvalue(state.get(), i, 4);
    }

    // The pass's generation; the changes so far go in flight.
    int64_t generation = 0;
    bool new_owner = false;
    if (!begin_pass(db, target_id, generation, new_owner)) return -1;
    std::map<int64_t, int64_t> in_flight;  // table number -> rows in flight
    try {
        CppSQLite3Query q =
            db.execQuery("select tbl, count(*) from tlx_export_inflight group by tbl");
        for (; !q.eof(); q.nextRow()) in_flight[q.getInt64Field(0)] = q.getInt64Field(1);
    } catch (CppSQLite3Exception& e) {
        log_db_error("export_pass", e);
        return -1;
    }

    int32_t rc = 0;
    std::vector<int64_t> done;        // tables whose rows in flight the server holds
    std::vector<std::string> caught;  // unchanged tables, up to date at this generation
    for (const TableSpec& t : specs) {
        if (req.cancel && req.cancel->load()) {
            rc = -1;
            break;
        }
        const TrackedTable& tt = track[t.name];
        auto p = positions.find(t.pg);
        // A table is copied whole when it has no position yet, when its
        // position belongs to another log (a replaced database) or lies
        // before its tracking began, beyond this generation (a database put
        // back from a copy), or when another target took the last changes.
        bool whole = new_owner || p == positions.end() || p->second.log_id != log_id ||
                     p->second.position < tt.since || p->second.position >= generation;
        // A table followed by its mark is also copied whole when it has no
        // mark yet or its rowids were handed out anew (the upserts make the
        // rows already there harmless).
        const bool marked = tracked_by_mark(t.name);
        Position mark = p == positions.end() ? Position() : p->second;
        int64_t last_rowid = 0;
        if (marked && !whole) {
            try {
                whole = !mark.has_mark || !mark_holds(db, t.name, mark, last_rowid);
            } catch (CppSQLite3Exception& e) {
                log_db_error("export_pass", e);
                rc = -1;
                continue;
            }
            if (whole)
                log("export_pass: %s renumbered or without a mark: copied whole", t.name.c_str());
        }
        if (!whole && in_flight[tt.id] == 0 && (!marked || last_rowid <= mark.mark)) {
            caught.push_back(t.pg);
            continue;
        }
        // The rows up to the mark checked again once the copy is read: had
        // they been renumbered meanwhile, rows read above the mark may have
        // skipped some, and the table is left for the next pass (whole).
        const Position sent = mark;
        auto still_holds = [&]() {
            if (!marked || whole) return true;
            int64_t unused = 0;
            try {
                if (mark_holds(db, t.name, sent, unused)) return true;
            } catch (CppSQLite3Exception& e) {
                log_db_error("export_pass", e);
                return false;
            }
            log("export_pass: %s renumbered during the pass", t.name.c_str());
            return false;
        };
        int64_t rows = 0;
        bool ok = pg.run("begin") &&
                  copy_table(db, pg, req.schema, t, whole, tt.id, in_flight[tt.id] > 0,
                             marked ? &mark : nullptr, rows) &&
                  still_holds() &&
                  pg.run("insert into " + s +
                             ".tallyra_export_state as st (table_name, log_id, position, "
                             "rows_exported, full_copies, mark_rowid, mark_row) values ($1, $2, "
                             "$3, $4, $5, nullif($6, '')::bigint, nullif($7, '')) on conflict "
                             "(table_name) do update set log_id = excluded.log_id, position = "
                             "excluded.position, rows_exported = st.rows_exported + "
                             "excluded.rows_exported, full_copies = st.full_copies + "
                             "excluded.full_copies, mark_rowid = excluded.mark_rowid, mark_row = "
                             "excluded.mark_row, updated_at = now()",
                         {t.pg, log_id, std::to_string(generation), std::to_string(rows),
                          whole ? "1" : "0", marked ? std::to_string(mark.mark) : "",
                          marked ? mark.mark_row : ""}) &&
                  pg.run("commit");
        if (!ok) {
            pg.rollback();
            rc = -1;
            // A lost connection fails every table after it: stop here.
            if (PQstatus(conn.get()) != CONNECTION_OK) break;
            continue;
        }
        done.push_back(tt.id);
        ++c.tables;
        c.rows += rows;
        if (whole) ++c.full_tables;
    }
    if (!caught.empty() && PQstatus(conn.get()) == CONNECTION_OK) {
        // Nothing of theirs changed up to this generation.
        std::string list = "{";
        for (const std::string& n : caught) list += (list.size() > 1 ? "," : "") + n;
        list += "}";
        if (!pg.run("update " + s +
                        ".tallyra_export_state set position = $1, updated_at = now() "
                        "where table_name = any($2::text[]) and log_id = $3",
                    {std::to_string(generation), list, log_id}))
            rc = -1;
    }
    end_pass(db, done);
    log("export_pass: %lld tables brought up to date (%lld copied whole), %lld rows sent",
        static_cast<long long>(c.tables), static_cast<long long>(c.full_tables),
        static_cast<long long>(c.rows));
    return rc;
}

}  // namespace tlx
