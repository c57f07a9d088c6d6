// Statements run by SQLite straight over the columnar scan: the rows and
// values, statements refused up front, and what stops a statement midway
// (an interruption, a page that cannot be read) reaching the caller with
// the scanning thread stopped.

#include <cstdint>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory_database_support.hpp"
#include "sdf/application/sqlite_query.hpp"
#include "sdf/domain/interruption.hpp"

namespace sdf::application {
namespace {

using namespace memory_database;
using Type = infrastructure::SqliteValue::Type;

// Declares T with an INTEGER id and a BLOB doc, the two columns the queries read.
SqliteCopyTable TableT() {
    return SqliteCopyTable{"T", R"(CREATE TABLE "T" ("id" INTEGER, "doc" BLOB))", {"INTEGER", "BLOB"}, "T",
                           {{0, 0}, {1, 1}}};
}

// The functions the queries are given; the refusal test expects randomblob, which is not in this
// list, to be refused.
const std::vector<std::string> kFunctions = {"count", "sum", "length", "substr", "hex"};

struct Fixture {
    // Declared before d because members are built in declaration order: d's constructor takes
    // lobPages, and db then takes d.db once d exists.
    std::set<std::uint64_t> lobPages;
    Database d;
    std::shared_ptr<const SqlceDatabase> db;

    // d.db is moved out, so the database is reached through db from then on, while d still gives
    // the tests its storage.
    explicit Fixture(int rows) : d(IdAndImagePages(rows, 7, lobPages), {IdAndImage()}), db(std::move(d.db)) {}

    std::unique_ptr<SqliteQuery> Query(const std::string& sql) {
        return std::make_unique<SqliteQuery>(db, std::vector<SqliteCopyTable>{TableT()}, sql, kFunctions);
    }
};

// A wrong type is recorded as a test failure, but the integer field is still returned.
std::int64_t IntegerAt(const SqliteQuery& q, std::size_t i) {
    const infrastructure::SqliteValue v = q.Value(i);
    EXPECT_EQ(v.type, Type::Integer);
    return v.integer;
}

TEST(SqliteQuery, ReadsTheRowsAndLargeValuesAsTheScanGivesThem) {
    Fixture f(30);
    // id % 10 = 3 keeps ids 3, 13 and 23 of the 30. substr counts from 1, so position 5000 is byte
    // index 4999 of LobByte.
    auto q = f.Query("SELECT id, length(doc), hex(substr(doc, 5000, 1)) AS last FROM T WHERE id % 10 = 3");
    ASSERT_TRUE(q->Prepared());
    EXPECT_EQ(q->Names(), (std::vector<std::string>{"id", "length(doc)", "last"}));
    for (std::int64_t id : {3, 13, 23}) {
        ASSERT_TRUE(q->Step());
        EXPECT_EQ(IntegerAt(*q, 0), id);
        EXPECT_EQ(IntegerAt(*q, 1), kLobLength);
        const infrastructure::SqliteValue last = q->Value(2);
        ASSERT_EQ(last.type, Type::Text);
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02X", LobByte(static_cast<std::int32_t>(id), 4999)[0]);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(last.bytes), last.size), hex);
    }
    EXPECT_FALSE(q->Step());
    EXPECT_FALSE(q->Step());  // finished stays finished
    const auto report = q->Report(0);
    ASSERT_TRUE(report.has_value());
    // The scan reads all 30 rows, although only 3 of them pass the WHERE.
    EXPECT_EQ(report->rowsRead, 30u);
}

TEST(SqliteQuery, ATableReadByTwoPassesAtOnceGetsAScanForEach) {
    Fixture f(12);
    // Both aliases read T at the same time, each through its own scan.
    auto q = f.Query("SELECT count(*), sum(a.id * 100 + b.id) FROM T a, T b");
    ASSERT_TRUE(q->Prepared());
    ASSERT_TRUE(q->Step());
    EXPECT_EQ(IntegerAt(*q, 0), 144);
    // Ids 0 to 11 sum to 66, and each id pairs with all 12 ids on the other side: 100 * 12 * 66 +
    // 12 * 66.
    EXPECT_EQ(IntegerAt(*q, 1), 12 * 66 * 100 + 12 * 66);
}

TEST(SqliteQuery, StatementsThatDoMoreThanReadAreRefusedUpFront) {
    Fixture f(1);
    for (const char* sql : {"DELETE FROM T", "INSERT INTO T VALUES (1, 2)", "DROP TABLE T",
                            "SELECT randomblob(8) FROM T", "PRAGMA table_info(T)", "ATTACH 'x.db' AS x",
                            "SELECT 1; SELECT 2", "SELECT nosuch FROM T"}) {
        EXPECT_FALSE(f.Query(sql)->Prepared()) << sql;
    }
    // What follows a statement may be empty statements and comments.
    EXPECT_TRUE(f.Query("SELECT * FROM T;;  -- done\n")->Prepared());
}

TEST(SqliteQuery, AnErrorOfSqliteItselfKeepsItsCodeAndMessage) {
    Fixture f(3);
    // With ids 0, 1 and 2, the first two terms already add past 9223372036854775807, and SQLite
    // stops with SQLITE_ERROR, code 1.
    auto q = f.Query("SELECT sum(id + 9223372036854775800) FROM T");
    ASSERT_TRUE(q->Prepared());
    try {
        q->Step();
        FAIL() << "no error";
    } catch (const SqliteStatementError& e) {
        EXPECT_EQ(e.Code(), 1);
        EXPECT_STREQ(e.what(), "integer overflow");
    }
    // After the error, the statement counts as finished.
    EXPECT_FALSE(q->Step());
}

struct Stopped : std::runtime_error {
    Stopped() : std::runtime_error("stopped") {}
};

void StopAlways() { throw Stopped(); }

TEST(SqliteQuery, AnInterruptionStopsTheStatementWithTheChecksOwnError) {
    Fixture f(5);
    // Many steps of SQLite's own over a small table: the check runs between them.
    auto q = f.Query(
        "SELECT count(*) FROM T, (WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n WHERE x < 1000000) "
        "SELECT x FROM n)");
    ASSERT_TRUE(q->Prepared());
    // StopAlways throws every time it is called, so the first check reached ends Step with
    // Stopped.
    domain::ScopedInterruptionCheck check(&StopAlways);
    EXPECT_THROW(q->Step(), Stopped);
    EXPECT_FALSE(q->Step());
}

TEST(SqliteQuery, APageThatCannotBeReadOnTheScanningThreadReachesTheCaller) {
    Fixture f(20);
    auto q = f.Query("SELECT sum(id) FROM T");
    ASSERT_TRUE(q->Prepared());
    // The storage starts failing only after the statement was prepared, so the failure surfaces
    // during Step.
    f.d.storage->FailFrom(1);  // every data page
    try {
        q->Step();
        FAIL() << "no error";
    } catch (const SqliteStatementError&) {
        FAIL() << "the scan's error became SQLite's";
    } catch (const std::runtime_error& e) {
        // rfind from position 0 matches only at the start, so this checks that the message begins
        // with the prefix.
        EXPECT_EQ(std::string(e.what()).rfind("failed to read page", 0), 0u) << e.what();
    }
}

TEST(SqliteQuery, RowsLeftUnreadStopTheScanWhenTheQueryGoes) {
    Fixture f(40);
    auto q = f.Query("SELECT id FROM T");
    ASSERT_TRUE(q->Prepared());
    ASSERT_TRUE(q->Step());
    EXPECT_EQ(IntegerAt(*q, 0), 0);
    // 39 of the 40 rows are still unread when the query is destroyed.
    q.reset();  // joins the scanning thread; the sanitizers see any use after it
}

}  // namespace
}  // namespace sdf::application
