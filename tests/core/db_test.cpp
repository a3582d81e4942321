// The database access classes: errors as exceptions with their stored
// messages, statements with bindings, queries and who owns their statement.
#include "core/db/db.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <string>

#include "support/support.h"

using tlx::CppSQLite3DB;
using tlx::CppSQLite3Exception;
using tlx::CppSQLite3Query;
using tlx::CppSQLite3Statement;
using tlx_test::LogCapture;

namespace {

class Db : public testing::Test {
  protected:
    void SetUp() override {
        path_ = tlx_test::path("t.db");
        db_.open(path_.c_str());
        db_.execDML(
            "create table T (ID integer primary key, N integer, S text, R real, B blob);"
            "insert into T (N, S, R, B) values (1, 'one', 1.5, x'0001ff');"
            "insert into T (N, S, R, B) values (NULL, '42abc', NULL, NULL);");
    }
    std::string path_;
    CppSQLite3DB db_;
};

// Runs f, which must raise; returns the exception's code and message.
template <typename F>
std::pair<int, std::string> raised(F f) {
    try {
        f();
    } catch (CppSQLite3Exception& e) {
        return {e.errorCode(), e.errorMessage()};
    }
    ADD_FAILURE() << "nothing raised";
    return {0, ""};
}

}  // namespace

TEST_F(Db, FieldsByTypeWithNullDefaults) {
    CppSQLite3Query q = db_.execQuery("select N, S, R, B, S as N2 from T order by ID");
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.numFields(), 5);
    EXPECT_EQ(q.getIntField(0), 1);
    EXPECT_EQ(q.getStringField("S"), std::string("one"));
    EXPECT_DOUBLE_EQ(q.getFloatField("R"), 1.5);
    int len = -1;
    const unsigned char* b = q.getBlobField("B", len);
    ASSERT_EQ(len, 3);
    EXPECT_EQ(b[2], 0xff);
    EXPECT_EQ(q.fieldDataType(0), SQLITE_INTEGER);
    EXPECT_FALSE(q.fieldIsNull("N"));

    q.nextRow();
    ASSERT_FALSE(q.eof());
    EXPECT_EQ(q.getIntField("N", -7), -7);  // NULL gives the default
    EXPECT_EQ(q.getInt64Field("N", -8), -8);
    EXPECT_DOUBLE_EQ(q.getFloatField("R", 2.25), 2.25);
    EXPECT_STREQ(q.getStringField("R", "none"), "none");
    EXPECT_TRUE(q.fieldIsNull("N"));
    EXPECT_EQ(q.getIntField("N2", -1), 42);  // text goes through SQLite's numeric conversion
    q.getBlobField("B", len);
    EXPECT_EQ(len, 0);

    q.nextRow();
    EXPECT_TRUE(q.eof());
}

TEST_F(Db, FieldLookupErrors) {
    CppSQLite3Query q = db_.execQuery("select N as Name from T");
    auto e = raised([&] { q.fieldIndex("name"); });  // names compare case-sensitively
    EXPECT_EQ(e.first, 1000);
    EXPECT_EQ(e.second, "CPPSQLITE_ERROR[1000]: Invalid field name requested");
    EXPECT_EQ(raised([&] { q.fieldIndex(nullptr); }).first, 1000);
    EXPECT_EQ(q.fieldIndex("Name"), 0);
    for (int bad : {-1, 1}) {
        e = raised([&] { q.fieldDataType(bad); });
        EXPECT_EQ(e.second, "CPPSQLITE_ERROR[1000]: Invalid field index requested") << bad;
        int len = 0;
        EXPECT_EQ(raised([&] { q.getBlobField(bad, len); }).first, 1000) << bad;
    }
    q.finalize();
    e = raised([&] { q.eof(); });
    EXPECT_EQ(e.second, "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
}

// A cached statement remembers the column of each name it was asked for; a
// name at an address that held another name before still finds its own.
TEST_F(Db, ByNameReadsOfACachedStatementKeepTheirColumns) {
    static const char* const kSql = "select S, N, R from T where ID = ?";
    char name[4];
    for (int round = 0; round < 3; ++round) {
        for (int id : {1, 2}) {
            CppSQLite3Statement& st = db_.cached(kSql);
            st.bind(1, id);
            CppSQLite3Query q = st.execQuery();
            ASSERT_FALSE(q.eof());
            EXPECT_EQ(q.getStringField("S"), std::string(id == 1 ? "one" : "42abc"));
            EXPECT_EQ(q.getIntField("N", -1), id == 1 ? 1 : -1);
            strcpy(name, round % 2 ? "R" : "N");  // the same address, another name
            EXPECT_EQ(q.fieldIndex(name), round % 2 ? 2 : 1);
            EXPECT_EQ(raised([&] { q.fieldIndex("ID"); }).first, 1000);
        }
    }
}

TEST_F(Db, InvalidSqlRaisesSqliteError) {
    auto e = raised([&] { db_.execDML("insert into NoSuchTable values (1)"); });
    EXPECT_EQ(e.first, 1);
    EXPECT_EQ(e.second, "SQLITE_ERROR[1]: no such table: NoSuchTable");
    e = raised([&] { db_.compileStatement("selec 1"); });
    EXPECT_EQ(e.first, 1);
    EXPECT_EQ(e.second.rfind("SQLITE_ERROR[1]: ", 0), 0u) << e.second;
    e = raised([&] { db_.execQuery("select nope from T"); });
    EXPECT_EQ(e.second, "SQLITE_ERROR[1]: no such column: nope");

    // A constraint failure at step time carries the step's code.
    db_.execDML("create table U (K text unique)");
    db_.execDML("insert into U values ('a')");
    CppSQLite3Statement st = db_.compileStatement("insert into U values (?)");
    st.bind(1, "a");
    e = raised([&] { st.execDML(); });
    EXPECT_EQ(e.first, SQLITE_CONSTRAINT);
    EXPECT_EQ(e.second.rfind("SQLITE_CONSTRAINT[19]: ", 0), 0u) << e.second;
    // The failed statement was reset and can run again with a new binding.
    st.bind(1, "b");
    EXPECT_EQ(st.execDML(), 1);
}

TEST(DbClosed, OperationsRaiseDatabaseNotOpen) {
    CppSQLite3DB db;
    EXPECT_FALSE(db.isOpen());
    const std::string msg = "CPPSQLITE_ERROR[1000]: Database not open";
    auto check = [&](const char* what, auto f) {
        auto e = raised(f);
        EXPECT_EQ(e.first, 1000) << what;
        EXPECT_EQ(e.second, msg) << what;
    };
    check("execDML", [&] { db.execDML("select 1"); });
    check("execQuery", [&] { db.execQuery("select 1"); });
    check("compileStatement", [&] { db.compileStatement("select 1"); });
    check("setBusyTimeout", [&] { db.setBusyTimeout(10); });
    check("lastRowId", [&] { db.lastRowId(); });
    db.checkpoint();  // does nothing
    db.close();       // and neither does this

    // A statement that never had a connection.
    CppSQLite3Statement st;
    check("statement execDML", [&] { st.execDML(); });
    EXPECT_EQ(raised([&] { st.bind(1, 5); }).second,
              "CPPSQLITE_ERROR[1000]: Null Virtual Machine pointer");
}

TEST(DbClosed, FailedOpenLeavesNoConnection) {
    CppSQLite3DB db;
    std::string bad = tlx_test::path("no/such/folder/x.db");
    auto e = raised([&] { db.open(bad.c_str()); });
    EXPECT_EQ(e.first, SQLITE_CANTOPEN);
    EXPECT_EQ(e.second.rfind("SQLITE_CANTOPEN[14]: ", 0), 0u) << e.second;
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(raised([&] { db.execDML("select 1"); }).first, 1000);
    // The same object opens a good path afterwards.
    db.open(tlx_test::path("ok.db").c_str());
    EXPECT_TRUE(db.isOpen());
    EXPECT_EQ(db.execDML("create table A (x)"), 0);
}

TEST_F(Db, StatementBindReuseAndReset) {
    CppSQLite3Statement ins =
        db_.compileStatement("insert into T (N, S, R, B) values (?, ?, ?, ?)");
    const unsigned char blob[] = {9, 8, 7};
    ins.bind(1, 10);
    ins.bind(2, "ten");
    ins.bind(3, 10.5);
    ins.bind(4, blob, 3);
    EXPECT_EQ(ins.execDML(), 1);
    int64_t first = db_.lastRowId();
    // Bindings survive the reset inside execDML; only the rebound ones change.
    ins.bind(1, int64_t{1} << 40);
    ins.bind(4, nullptr, 0);  // no data is an empty blob, not NULL
    EXPECT_EQ(ins.execDML(), 1);
    EXPECT_EQ(db_.lastRowId(), first + 1);

    CppSQLite3Statement sel =
        db_.compileStatement("select N, S, typeof(B), length(B) from T where ID = ?");
    sel.bind(1, first + 1);
    {
        CppSQLite3Query q = sel.execQuery();
        ASSERT_FALSE(q.eof());
        EXPECT_EQ(q.getInt64Field(0), int64_t{1} << 40);
        EXPECT_STREQ(q.getStringField(1), "ten");
        EXPECT_STREQ(q.getStringField(2), "blob");
        EXPECT_EQ(q.getIntField(3), 0);
    }
    // Reset, rebind and run the same statement again.
    sel.reset();
    sel.bind(1, first);
    {
        CppSQLite3Query q = sel.execQuery();
        ASSERT_FALSE(q.eof());
        EXPECT_EQ(q.getIntField(0), 10);
        EXPECT_EQ(q.getIntField(3), 3);
    }
    sel.reset();
    sel.bind(1, int64_t{-1});
    EXPECT_TRUE(sel.execQuery().eof());

    // A statement variable takes a newly compiled statement; the old one is finalised.
    sel.reset();
    sel = db_.compileStatement("select count(*) from T");
    EXPECT_EQ(sel.execQuery().getIntField(0), 4);

    // execDML on a statement that returns a row raises, and a bind outside
    // the parameters raises SQLite's range code.
    CppSQLite3Statement row = db_.compileStatement("select 1");
    raised([&] { row.execDML(); });
    auto e = raised([&] { row.bind(3, 1); });
    EXPECT_EQ(e.first, SQLITE_RANGE);
    EXPECT_EQ(e.second, "SQLITE_RANGE[25]: Error binding int param");
    EXPECT_EQ(raised([&] { row.bind(3, "x"); }).second,
              "SQLITE_RANGE[25]: Error binding string param");
    EXPECT_EQ(raised([&] { row.bind(3, 1.0); }).second,
              "SQLITE_RANGE[25]: Error binding double param");
    EXPECT_EQ(raised([&] { row.bind(3, blob, 3); }).second,
              "SQLITE_RANGE[25]: Error binding blob param");
    row.finalize();
    EXPECT_EQ(raised([&] { row.execQuery(); }).first, 1000);
}

TEST_F(Db, QueryOwnership) {
    // A query from the connection owns its statement: moving it hands the
    // statement over, and finalising releases it.
    CppSQLite3Query a = db_.execQuery("select ID from T order by ID");
    CppSQLite3Query b = std::move(a);
    EXPECT_EQ(raised([&] { a.eof(); }).first, 1000);
    EXPECT_FALSE(b.eof());
    b.nextRow();
    b.nextRow();
    EXPECT_TRUE(b.eof());
    b.finalize();
    EXPECT_EQ(raised([&] { b.eof(); }).first, 1000);

    // A query from a statement leaves the statement to its owner: finalising
    // the query keeps the statement usable.
    CppSQLite3Statement st = db_.compileStatement("select count(*) from T");
    {
        CppSQLite3Query q = st.execQuery();
        EXPECT_EQ(q.getIntField(0), 2);
        q.finalize();
    }
    st.reset();
    EXPECT_EQ(st.execQuery().getIntField(0), 2);

    // A step error in a statement's query leaves the statement to its owner,
    // which can still run it again (the second row overflows abs()).
    CppSQLite3Statement failing = db_.compileStatement(
        "select case when ID = 2 then abs(-9223372036854775807 - 1) else ID end from T order by "
        "ID");
    {
        CppSQLite3Query q = failing.execQuery();
        EXPECT_EQ(q.getIntField(0), 1);
        EXPECT_EQ(raised([&] { q.nextRow(); }).first, SQLITE_ERROR);
    }
    failing.reset();
    EXPECT_EQ(failing.execQuery().getIntField(0), 1);

    // An empty result gives a query already at its end.
    EXPECT_TRUE(db_.execQuery("select * from T where ID < 0").eof());
    // Several statements in one execDML; the count is that of the last one.
    EXPECT_EQ(db_.execDML("update T set N = 5; update T set N = 6 where ID = 1"), 1);
    db_.checkpoint();
}

int count_rows(CppSQLite3DB& db) {
    return db.execQuery("select count(*) from T").getIntField(0);
}

TEST_F(Db, TransactionLostToSQLiteLetsNothingCommitAlone) {
    {
        tlx::DbTransaction txn(db_);
        db_.execDML("insert into T (N) values (3)");
        // What SQLite does by itself after SQLITE_FULL or SQLITE_IOERR.
        sqlite3_exec(db_.handle(), "rollback", nullptr, nullptr, nullptr);
        EXPECT_FALSE(txn.open());
        // A later write of the same unit would commit on its own; the hook
        // turns it into a rollback instead.
        EXPECT_EQ(raised([&] { db_.execDML("insert into T (N) values (4)"); }).first,
                  SQLITE_CONSTRAINT);
        EXPECT_EQ(raised([&] { txn.ensure_open(); }).first, SQLITE_ABORT);
        EXPECT_EQ(raised([&] { txn.commit(); }).first, SQLITE_ABORT);
    }
    EXPECT_EQ(count_rows(db_), 2);
    // Once it has ended, the connection commits as usual.
    db_.execDML("insert into T (N) values (5)");
    EXPECT_EQ(count_rows(db_), 3);
}

// SQLite rolls back only the failing statement when it can (one with
// triggers, or of several rows): a unit whose code caught that error must
// not commit the rest without it. A constraint error does not count.
TEST_F(Db, StatementUndoneByAFullDiskFailsTheUnit) {
    {
        tlx::DbTransaction txn(db_);
        db_.execDML("insert into T (N) values (3)");
        EXPECT_EQ(raised([&] { db_.execDML("insert into Nope values (1)"); }).first, SQLITE_ERROR);
        EXPECT_TRUE(txn.open());
        // As a statement's step raises it when the disk is full.
        tlx::CppSQLite3Exception full(SQLITE_FULL, "database or disk is full", false);
        EXPECT_FALSE(txn.open());
        EXPECT_FALSE(sqlite3_get_autocommit(db_.handle()));
        EXPECT_EQ(raised([&] { txn.commit(); }).first, SQLITE_ABORT);
        EXPECT_TRUE(sqlite3_get_autocommit(db_.handle()));
    }
    EXPECT_EQ(count_rows(db_), 2);
    {
        tlx::DbTransaction txn(db_);
        db_.execDML("insert into T (N) values (4)");
        txn.commit();
    }
    EXPECT_EQ(count_rows(db_), 3);
}

TEST_F(Db, TransactionCommitsRollsBackOnUnwindAndJoinsTheCallers) {
    {
        tlx::DbTransaction txn(db_, "begin immediate");
        db_.execDML("insert into T (N) values (3)");
        txn.commit();
    }
    EXPECT_EQ(count_rows(db_), 3);
    EXPECT_EQ(raised([&] {
                  tlx::run_in_transaction(
                      db_, {"insert into T (N) values (4)", "insert into Nope values (1)"});
              }).first,
              SQLITE_ERROR);
    EXPECT_EQ(count_rows(db_), 3);
    EXPECT_TRUE(sqlite3_get_autocommit(db_.handle()));

    // Joined: the caller's transaction decides.
    db_.execDML("begin");
    {
        tlx::DbTransaction txn(db_, "begin immediate", tlx::DbTransaction::kJoinOpen);
        db_.execDML("insert into T (N) values (6)");
        txn.commit();
        EXPECT_TRUE(txn.open());
    }
    EXPECT_FALSE(sqlite3_get_autocommit(db_.handle()));
    db_.execDML("rollback");
    EXPECT_EQ(count_rows(db_), 3);
    // A begin that fails leaves the connection outside a transaction.
    EXPECT_EQ(raised([&] { tlx::DbTransaction txn(db_, "begin nonsense"); }).first, SQLITE_ERROR);
    EXPECT_TRUE(sqlite3_get_autocommit(db_.handle()));
}

TEST(DbException, CopyAndCodeNames) {
    char* msg = sqlite3_mprintf("released %d", 1);
    CppSQLite3Exception e(5, msg, true);  // takes over and frees msg
    CppSQLite3Exception copy(e);
    EXPECT_EQ(copy.errorCode(), 5);
    EXPECT_STREQ(copy.errorMessage(), "SQLITE_BUSY[5]: released 1");
    EXPECT_STREQ(CppSQLite3Exception(1000, nullptr, false).errorMessage(),
                 "CPPSQLITE_ERROR[1000]: ");

    struct {
        int code;
        const char* name;
    } names[] = {{0, "SQLITE_OK"},          {1, "SQLITE_ERROR"},
                 {5, "SQLITE_BUSY"},        {14, "SQLITE_CANTOPEN"},
                 {19, "SQLITE_CONSTRAINT"}, {23, "SQLITE_AUTH"},
                 {25, "SQLITE_RANGE"},      {100, "SQLITE_ROW"},
                 {101, "SQLITE_DONE"},      {1000, "CPPSQLITE_ERROR"},
                 {26, "UNKNOWN_ERROR"},     {99, "UNKNOWN_ERROR"},
                 {102, "UNKNOWN_ERROR"},    {-1, "UNKNOWN_ERROR"},
                 {1001, "UNKNOWN_ERROR"},   {SQLITE_BUSY_SNAPSHOT, "UNKNOWN_ERROR"}};
    for (const auto& n : names)
        EXPECT_STREQ(CppSQLite3Exception::errorCodeAsString(n.code), n.name) << n.code;
}

TEST_F(Db, LogDbErrorLine) {
    LogCapture logs;
    try {
        db_.execDML("bogus");
    } catch (CppSQLite3Exception& e) {
        tlx::log_db_error("some_tag", e);
    }
    EXPECT_TRUE(logs.contains(
        "some_tag: DB Error: SQLITE_ERROR, SQLITE_ERROR[1]: near \"bogus\": syntax error"));
}

// The buffered-log VFS: every commit, of any size, is in the file for other
// connections when it returns; a transaction that spills pages reads them
// back; a commit whose frames cannot be written fails and leaves the last
// committed state.
class WalBuffer : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_NE(tlx::wal_buffer_vfs(), nullptr);
        path_ = tlx_test::path(
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".db");
        writer_.open(path_.c_str(), tlx::wal_buffer_vfs());
        writer_.execDML("PRAGMA journal_mode=WAL");
        writer_.execDML("PRAGMA synchronous=NORMAL");
        writer_.execDML("create table T (ID integer primary key, B blob)");
        reader_.open(path_.c_str());
    }

    // Rows and total blob bytes as another connection sees them.
    std::string seen() {
        CppSQLite3Query q =
            reader_.execQuery("select count(*) || '/' || coalesce(sum(length(B)), 0) from T");
        return q.getStringField(0, "");
    }

    void insert(int rows, int bytes) {
        writer_.execDML("begin immediate transaction");
        CppSQLite3Statement st = writer_.compileStatement("insert into T (B) values (zeroblob(?))");
        for (int i = 0; i < rows; ++i) {
            st.bind(1, bytes);
            st.execDML();
            st.reset();
        }
        writer_.execDML("commit");
    }

    std::string path_;
    CppSQLite3DB writer_, reader_;
};

TEST_F(WalBuffer, EveryCommitIsVisibleToAnotherConnectionAtOnce) {
    // From one frame to thousands (many buffer lengths), and across log
    // restarts after the reader's checkpoints.
    struct Step {
        int rows, bytes;
        bool checkpoint_after;
    } steps[] = {{1, 10, false},     {3, 900, false},   {200, 1000, false},
                 {1200, 3500, true}, {1, 10, false},    {50, 64, true},
                 {700, 2000, false}, {2, 70000, false}, {1500, 100, true}};
    long long rows = 0, bytes = 0;
    for (const Step& s : steps) {
        insert(s.rows, s.bytes);
        rows += s.rows;
        bytes += static_cast<long long>(s.rows) * s.bytes;
        EXPECT_EQ(seen(), std::to_string(rows) + "/" + std::to_string(bytes)) << s.rows;
        if (s.checkpoint_after) reader_.execDML("PRAGMA wal_checkpoint(PASSIVE)");
    }
    EXPECT_EQ(tlx_test::query_one(path_, "pragma integrity_check"), "ok");
}

TEST_F(WalBuffer, SpilledPagesAreReadBackInTheirTransaction) {
    // A tiny cache makes the transaction write pages to the log before its
    // commit and read them again while it runs.
    writer_.execDML("PRAGMA cache_size=10");
    writer_.execDML("create index IX_T on T(B)");
    writer_.execDML("begin immediate transaction");
    for (int i = 0; i < 3000; ++i)
        writer_.execDML(
            ("insert into T (B) values (randomblob(" + std::to_string(200 + i % 300) + "))")
                .c_str());
    EXPECT_EQ(writer_.execQuery("select count(*) from T where length(B) >= 200").getIntField(0),
              3000);
    writer_.execDML("update T set B = zeroblob(50) where ID % 3 = 0");
    writer_.execDML("commit");
    long long bytes = 0;
    for (int i = 0; i < 3000; ++i) bytes += (i + 1) % 3 == 0 ? 50 : 200 + i % 300;
    std::string expected = "3000/" + std::to_string(bytes);
    EXPECT_EQ(seen(), expected);
    EXPECT_EQ(tlx_test::query_one(path_, "pragma integrity_check"), "ok");
    // The files as a crash right after the commit would leave them: a new
    // connection rebuilds its view from the log's frames and checksums (the
    // transaction rewrote some frames in place and their checksums after).
    std::string copy = path_ + ".copy";
    for (const char* ext : {"", "-wal"}) {
        std::ifstream in(path_ + ext, std::ios::binary);
        std::ofstream out(copy + ext, std::ios::binary);
        out << in.rdbuf();
    }
    EXPECT_EQ(
        tlx_test::query_one(copy, "select count(*) || '/' || coalesce(sum(length(B)), 0) from T"),
        expected);
}

TEST_F(WalBuffer, RolledBackFramesNeverOverwriteAnotherConnectionsCommit) {
    insert(10, 100);
    // Pages spilled to the log by a transaction that then rolls back.
    writer_.execDML("PRAGMA cache_size=10");
    writer_.execDML("begin immediate transaction");
    for (int i = 0; i < 200; ++i) writer_.execDML("insert into T (B) values (randomblob(900))");
    writer_.execDML("rollback");
    // Another connection now writes the log where those frames were.
    reader_.execDML("begin immediate transaction");
    for (int i = 0; i < 50; ++i) reader_.execDML("insert into T (B) values (zeroblob(700))");
    reader_.execDML("commit");
    // The writer reads and writes again: its rolled-back frames must be gone.
    EXPECT_EQ(writer_.execQuery("select count(*) from T").getIntField(0), 60);
    insert(1, 5);
    EXPECT_EQ(seen(), "61/36005");
    writer_.close();
    EXPECT_EQ(tlx_test::query_one(path_, "pragma integrity_check"), "ok");
    EXPECT_EQ(tlx_test::query_one(path_, "select count(*) from T"), "61");
}

TEST_F(WalBuffer, CommitThatCannotBeWrittenFailsAndKeepsTheLastState) {
    insert(10, 100);
    reader_.execDML("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_EQ(seen(), "10/1000");

    // Files may not grow past 16 KiB: the log starts over from empty, and
    // the frames of this commit (about 22 KiB, all held until the commit
    // frame) cannot all be written.
    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = old_limit;
    small.rlim_cur = 16 * 1024;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    int code = 0;
    try {
        insert(20, 1000);
    } catch (CppSQLite3Exception& e) {
        code = e.errorCode();
    }
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &old_limit), 0);
    signal(SIGXFSZ, SIG_DFL);
    EXPECT_TRUE(code == SQLITE_FULL || (code & 0xff) == SQLITE_IOERR) << code;
    tlx::rollback_if_open(writer_, nullptr);

    EXPECT_EQ(seen(), "10/1000");
    insert(5, 10);
    EXPECT_EQ(seen(), "15/1050");
    EXPECT_EQ(tlx_test::query_one(path_, "pragma integrity_check"), "ok");
}
