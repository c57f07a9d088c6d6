// The SQLite writer's files, read back by the SQLite library itself: they
// check clean (PRAGMA integrity_check) and hold exactly the values written,
// on the smallest pages (deep b-trees, long overflow chains, a schema that
// outgrows page 1) and the largest.

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "sdf/domain/exceptions.hpp"
#include "sdf/infrastructure/sqlite_file_writer.hpp"

namespace {

using sdf::domain::OutputFileException;
using sdf::infrastructure::AffinityOfDeclaredType;
using sdf::infrastructure::SqliteAffinity;
using sdf::infrastructure::SqliteFileWriter;
using sdf::infrastructure::SqliteValue;

// A private directory removed with everything in it.
class TempDir {
public:
    // mkdtemp fills in the XXXXXX in place and creates the directory with owner-only permissions,
    // so each test gets its own fresh directory; on failure it throws before path_ is set.
    TempDir() {
        char name[] = "/tmp/sdfkit-sqlite-XXXXXX";
        if (mkdtemp(name) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = name;
    }
    // The error_code overload keeps remove_all from throwing in a destructor; a directory that
    // cannot be removed is left behind without notice.
    ~TempDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::string File(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The tests use a default-constructed SqliteValue as NULL, and every read expects NULL back
// wherever one was given.
SqliteValue Null() { return SqliteValue{}; }
SqliteValue Int(std::int64_t v) {
    SqliteValue out;
    out.type = SqliteValue::Type::Integer;
    out.integer = v;
    return out;
}
SqliteValue Real(double v) {
    SqliteValue out;
    out.type = SqliteValue::Type::Real;
    out.real = v;
    return out;
}
// Borrows `bytes`, which must outlive the row.
SqliteValue Bytes(SqliteValue::Type type, std::string_view bytes) {
    SqliteValue out;
    out.type = type;
    // Text and blob are both carried as a pointer plus a size with no terminator, so embedded zero
    // bytes, as in zeros, pass through unchanged.
    out.bytes = reinterpret_cast<const std::uint8_t*>(bytes.data());
    out.size = bytes.size();
    return out;
}

class Db {
public:
    // Opening read-only means the checks cannot change the file the writer produced. A file SQLite
    // does not accept as a database fails here or at the first query.
    explicit Db(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            throw std::runtime_error("cannot open");
        }
    }
    ~Db() { sqlite3_close(db_); }
    // The first column of every row, as text (NULL as "<null>").
    std::vector<std::string> Column(const std::string& sql) const {
        sqlite3_stmt* stmt = nullptr;
        // A length of -1 makes SQLite read the SQL up to its terminating zero.
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::vector<std::string> out;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            // sqlite3_column_text converts integers and reals to their text form, which is how the
            // integer checks can compare against std::to_string; it gives a null pointer for an
            // SQL NULL.
            const auto* text = sqlite3_column_text(stmt, 0);
            out.push_back(text == nullptr ? "<null>" : std::string(reinterpret_cast<const char*>(text),
                                                                     static_cast<std::size_t>(sqlite3_column_bytes(stmt, 0))));
        }
        // The message is taken before sqlite3_finalize, which can reset the connection's error
        // state; any step result other than SQLITE_DONE ends the loop as an error.
        const std::string error = rc == SQLITE_DONE ? "" : sqlite3_errmsg(db_);
        sqlite3_finalize(stmt);
        if (!error.empty()) throw std::runtime_error(error);
        return out;
    }
    // The first column of every row as a double.
    std::vector<double> Doubles(const std::string& sql) const {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
            throw std::runtime_error(sqlite3_errmsg(db_));
        }
        std::vector<double> out;
        while (sqlite3_step(stmt) == SQLITE_ROW) out.push_back(sqlite3_column_double(stmt, 0));
        sqlite3_finalize(stmt);
        return out;
    }
    // Throws unless there is exactly one row, and lists every row it got, so a failing
    // integrity_check shows all its complaints.
    std::string One(const std::string& sql) const {
        const auto rows = Column(sql);
        if (rows.size() != 1) {
            std::string all;
            for (const auto& row : rows) all += "\n  " + row;
            throw std::runtime_error(sql + " gave " + std::to_string(rows.size()) + " rows:" + all);
        }
        return rows[0];
    }

private:
    sqlite3* db_ = nullptr;
};

// The parameter is the page size handed to the writer.
class SqliteFileWriterTest : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(SqliteFileWriterTest, EveryValueReadsBackExactly) {
    TempDir dir;
    const std::string path = dir.File("v.sqlite");
    // 100000 bytes of text cannot fit on one page at either page size, so it needs an overflow
    // chain; at 512 bytes that chain runs over hundreds of pages.
    const std::string longText(100000, 'x');
    std::string longBlob(70000, '\0');
    // i * 7 wraps modulo 256 through every byte value, zero included, repeating every 256 bytes;
    // 70000 bytes is more than even a 65536-byte page holds.
    for (std::size_t i = 0; i < longBlob.size(); ++i) longBlob[i] = static_cast<char>(i * 7);
    const std::string utf8 = "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80";
    const std::string zeros("a\0b", 3);
    // Each neighbouring pair straddles a width at which SQLite's record format changes integer
    // size (1, 2, 3, 4, 6 and 8 bytes). 0 and 1 have serial types of their own, and both int64
    // extremes are included.
    const std::int64_t ints[] = {0,          1,          -1,         127,         128,
                                 -128,       -129,       32767,      32768,       -32769,
                                 8388607,    8388608,    2147483647, 2147483648LL, -2147483649LL,
                                 (1LL << 47) - 1, 1LL << 47, std::numeric_limits<std::int64_t>::min(),
                                 std::numeric_limits<std::int64_t>::max()};
    // Reals whose exact bit patterns must survive: negative zero, very large and very small
    // magnitudes, and infinity.
    const double reals[] = {0.5, -0.0, 1e308, -2.5e-300, std::numeric_limits<double>::infinity()};
    {
        SqliteFileWriter writer(path, GetParam());
        // A table with no rows must still open and count 0.
        writer.BeginTable("empty", "CREATE TABLE empty (a)");
        writer.EndTable();
        writer.BeginTable("v", "CREATE TABLE v (k TEXT, i INTEGER, r REAL, t TEXT, b BLOB)");
        for (std::int64_t v : ints) {
            const std::string key = "int " + std::to_string(v);
            // Rows shorter than the declared column list: the columns they leave out read back as
            // NULL.
            const SqliteValue row[] = {Bytes(SqliteValue::Type::Text, key), Int(v)};
            writer.AddRow(row, 2);
        }
        for (double v : reals) {
            // The Null() in column i places each real in column r.
            const SqliteValue row[] = {Bytes(SqliteValue::Type::Text, "real"), Null(), Real(v)};
            writer.AddRow(row, 3);
        }
        const std::string empty;
        // In this order: the empty string, the multibyte UTF-8 text, the 100000-byte text and the
        // text with an embedded zero. The hex check below relies on that order.
        for (const std::string* t : {&empty, &utf8, &longText, &zeros}) {
            const SqliteValue row[] = {Bytes(SqliteValue::Type::Text, "text"), Null(), Null(),
                                       Bytes(SqliteValue::Type::Text, *t), Null()};
            writer.AddRow(row, 5);
        }
        // The cast gives the braced list a single element type, because longBlob is not const like
        // the other two.
        for (const std::string* b : {&empty, &zeros, static_cast<const std::string*>(&longBlob)}) {
            const SqliteValue row[] = {Bytes(SqliteValue::Type::Text, "blob"), Null(), Null(), Null(),
                                       Bytes(SqliteValue::Type::Blob, *b)};
            writer.AddRow(row, 5);
        }
        const SqliteValue nulls[] = {Null(), Null(), Null(), Null(), Null()};
        writer.AddRow(nulls, 5);
        // A row of zero values still counts as a row; like the all-NULL row before it, it reads
        // back as five NULLs.
        writer.AddRow(nulls, 0);
        writer.EndTable();
        // The writer's scope closes before Db opens the file.
        writer.Finish();
    }
    Db db(path);
    EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.One("SELECT count(*) FROM empty"), "0");
    std::vector<std::string> want;
    for (std::int64_t v : ints) want.push_back(std::to_string(v));
    // LIKE 'int %' picks the integer rows by their key, and ordering by rowid checks that they
    // kept their insertion order.
    EXPECT_EQ(db.Column("SELECT i FROM v WHERE k LIKE 'int %' ORDER BY rowid"), want);
    EXPECT_EQ(db.Column("SELECT count(*) FROM v WHERE k LIKE 'int %' AND typeof(i) = 'integer'"),
              std::vector<std::string>{std::to_string(std::size(ints))});
    const std::vector<double> read = db.Doubles("SELECT r FROM v WHERE k = 'real' ORDER BY rowid");
    ASSERT_EQ(read.size(), std::size(reals));
    for (std::size_t i = 0; i < read.size(); ++i) {
        // Comparing bytes tells -0.0 from 0.0, which EXPECT_EQ on doubles would call equal.
        EXPECT_EQ(std::memcmp(&read[i], &reals[i], sizeof(double)), 0) << reals[i];  // -0.0 keeps its sign
    }
    EXPECT_EQ(db.Column("SELECT DISTINCT typeof(r) FROM v WHERE k = 'real'"), std::vector<std::string>{"real"});
    // length(t) < 100 drops the long text. hex turns "a\0b" into 610062, and the empty text gives
    // an empty string.
    EXPECT_EQ(db.Column("SELECT hex(t) FROM v WHERE k = 'text' AND length(t) < 100 ORDER BY rowid"),
              (std::vector<std::string>{"", "5A6FC3AB20E282AC20F09F9880", "610062"}));
    // hex of 50000 zero bytes is 100000 '0' characters, and replacing each with 'x' gives exactly
    // longText. One matching row therefore shows the long text came back intact.
    EXPECT_EQ(db.One("SELECT count(*) FROM v WHERE t = replace(hex(zeroblob(50000)), '0', 'x')"), "1");
    EXPECT_EQ(db.Column("SELECT typeof(t) FROM v WHERE k = 'text'"), std::vector<std::string>(4, "text"));
    EXPECT_EQ(db.Column("SELECT length(b) || ' ' || typeof(b) FROM v WHERE k = 'blob' ORDER BY rowid"),
              (std::vector<std::string>{"0 blob", "3 blob", "70000 blob"}));
    // Every byte of the long blob, through its overflow chain.
    std::string hex;
    // Upper-case digits, as SQLite's hex() writes them.
    static const char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : longBlob) {
        hex.push_back(kHex[c >> 4]);
        hex.push_back(kHex[c & 15]);
    }
    EXPECT_EQ(db.One("SELECT hex(b) FROM v WHERE length(b) = 70000"), hex);
    // There are 31 rows before the NULL rows: 19 integers, 5 reals, 4 texts and 3 blobs. So rowids
    // 32 and 33 are the all-NULL row and the zero-value row.
    EXPECT_EQ(db.Column("SELECT quote(k) || quote(i) || quote(r) || quote(t) || quote(b) FROM v WHERE rowid > 31"),
              (std::vector<std::string>{"NULLNULLNULLNULLNULL", "NULLNULLNULLNULLNULL"}));
}

TEST_P(SqliteFileWriterTest, ManyRowsMakeADeepTreeThatFindsEveryRowid) {
    TempDir dir;
    const std::string path = dir.File("deep.sqlite");
    // At 512 bytes per page, 30000 rows need interior pages above the leaves, so the rowid lookups
    // below must descend through interior keys.
    constexpr std::int64_t kRows = 30000;
    {
        SqliteFileWriter writer(path, GetParam());
        writer.BeginTable("t", "CREATE TABLE t (a INTEGER, b TEXT)");
        for (std::int64_t i = 1; i <= kRows; ++i) {
            const std::string text = "row " + std::to_string(i);
            const SqliteValue row[] = {Int(i * 3), Bytes(SqliteValue::Type::Text, text)};
            writer.AddRow(row, 2);
        }
        writer.EndTable();
        writer.Finish();
    }
    Db db(path);
    EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(db.One("SELECT count(*) || ' ' || sum(a) || ' ' || min(rowid) || ' ' || max(rowid) FROM t"),
              "30000 1350045000 1 30000");
    EXPECT_EQ(db.One("SELECT count(*) FROM t WHERE a != rowid * 3 OR b != 'row ' || rowid"), "0");
    // Seeks go through the interior keys.
    for (std::int64_t id : {1LL, 2LL, 4999LL, 12345LL, 29999LL, 30000LL}) {
        EXPECT_EQ(db.One("SELECT b FROM t WHERE rowid = " + std::to_string(id)), "row " + std::to_string(id));
    }
    // A rowid past the end must find nothing rather than a neighbouring row.
    EXPECT_EQ(db.Column("SELECT b FROM t WHERE rowid = 30001"), std::vector<std::string>{});
}

TEST_P(SqliteFileWriterTest, ASchemaLargerThanPageOneStillOpens) {
    TempDir dir;
    const std::string path = dir.File("schema.sqlite");
    // Each CREATE statement is roughly 350 bytes, so 60 of them come to about 21 KB of schema, far
    // beyond a 512-byte page 1.
    constexpr int kTables = 60;
    {
        SqliteFileWriter writer(path, GetParam());
        for (int t = 0; t < kTables; ++t) {
            const std::string name = "table_with_a_long_name_" + std::to_string(t);
            std::string sql = "CREATE TABLE " + name + " (";
            // column_0 is INTEGER and the other 19 columns are TEXT.
            for (int c = 0; c < 20; ++c) sql += (c ? ", " : "") + std::string("column_") + std::to_string(c) + (c ? " TEXT" : " INTEGER");
            sql += ")";
            writer.BeginTable(name, sql);
            // Only column_0 gets a value, which is why column_19 reads as null below.
            const SqliteValue row[] = {Int(t)};
            writer.AddRow(row, 1);
            writer.EndTable();
        }
        writer.Finish();
    }
    Db db(path);
    EXPECT_EQ(db.One("PRAGMA integrity_check"), "ok");
    // Only tables are written here, so sqlite_schema holds one row for each of them.
    EXPECT_EQ(db.One("SELECT count(*) FROM sqlite_schema"), std::to_string(kTables));
    for (int t : {0, 31, kTables - 1}) {
        EXPECT_EQ(db.One("SELECT column_0 || ' ' || typeof(column_19) FROM table_with_a_long_name_" + std::to_string(t)),
                  std::to_string(t) + " null");
    }
}

// 512 and 65536 are the smallest and largest page sizes SQLite accepts.
INSTANTIATE_TEST_SUITE_P(PageSizes, SqliteFileWriterTest, ::testing::Values(512u, 65536u),
                         [](const auto& info) { return "Page" + std::to_string(info.param); });

// The system's error number of creating a writer at `path` (0 when it opens).
int CreateError(const std::string& path) {
    // This writer is built with its default page size.
    try {
        SqliteFileWriter writer(path);
    } catch (const OutputFileException& e) {
        return e.Error();
    }
    return 0;
}

TEST(SqliteFileWriter, NeverWritesOverAnExistingFileOrThroughALink) {
    TempDir dir;
    const std::string existing = dir.File("existing");
    { SqliteFileWriter first(existing); }
    EXPECT_EQ(CreateError(existing), EEXIST);
    const std::string link = dir.File("link");
    // The link points at a name that does not exist yet; a writer that followed the link would
    // create target.
    ASSERT_EQ(symlink(dir.File("target").c_str(), link.c_str()), 0);
    EXPECT_EQ(CreateError(link), EEXIST);  // O_EXCL refuses the link itself, O_NOFOLLOW or not
    struct stat info {};
    // target still does not exist, so nothing was written through the link.
    EXPECT_NE(lstat(dir.File("target").c_str(), &info), 0);
    // 1000 is not a power of two, so it is not a valid SQLite page size, and the constructor
    // refuses it.
    EXPECT_THROW(SqliteFileWriter odd(dir.File("odd"), 1000), std::invalid_argument);
}

// A write the system refuses is reported with its error number. A file size
// limit stands in for a full disk: writes past it fail with EFBIG (and
// SIGXFSZ, ignored here as the Python interpreter ignores it).
TEST(SqliteFileWriter, AFailedWriteCarriesItsErrorNumber) {
    TempDir dir;
    struct rlimit saved {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // Only the soft limit is lowered, so the saved limits can be put back afterwards.
    struct rlimit limited = saved;
    limited.rlim_cur = 256 * 1024;
    // Without ignoring SIGXFSZ, the process would be killed at the limit instead of the write
    // returning EFBIG.
    const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    int error = 0;
    try {
        SqliteFileWriter writer(dir.File("big"), 512);
        writer.BeginTable("t", "CREATE TABLE t (x)");
        const std::string text(400, 'x');
        const SqliteValue row[] = {Bytes(SqliteValue::Type::Text, text)};
        // 4000 rows of 400 bytes is about 1.6 MB of data against a 256 KiB limit, so a write fails
        // long before Finish.
        for (int i = 0; i < 4000; ++i) writer.AddRow(row, 1);  // about 2 MB of pages
        writer.EndTable();
        writer.Finish();
    } catch (const OutputFileException& e) {
        error = e.Error();
    }
    // The limit and the signal handler are restored before the expectation, so the tests that
    // follow run without the size limit.
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, savedSignal);
    EXPECT_EQ(error, EFBIG);
}

TEST(SqliteFileWriter, AffinityFollowsTheDeclaredType) {
    // In SQLite's order: INT gives integer; CHAR, CLOB or TEXT gives text; BLOB or no type gives
    // blob; REAL, FLOA or DOUB gives real; anything else gives numeric. The first rule that
    // matches wins, as NUMERIC_BLOB(30,2) shows.
    const std::pair<const char*, SqliteAffinity> cases[] = {
        {"INTEGER", SqliteAffinity::Integer},   {"bigint", SqliteAffinity::Integer},
        {"FLOATING POINT", SqliteAffinity::Integer},  // "INT" inside "POINT" wins
        {"NVARCHAR(20)", SqliteAffinity::Text},  {"clob", SqliteAffinity::Text},
        {"TEXT", SqliteAffinity::Text},          {"BLOB", SqliteAffinity::Blob},
        {"", SqliteAffinity::Blob},              {"NUMERIC_BLOB(30,2)", SqliteAffinity::Blob},
        {"REAL", SqliteAffinity::Real},          {"double precision", SqliteAffinity::Real},
        {"FLOAT", SqliteAffinity::Real},         {"NUMERIC(18,4)", SqliteAffinity::Numeric},
        {"DATETIME", SqliteAffinity::Numeric},   {"UNIQUEIDENTIFIER", SqliteAffinity::Numeric},
    };
    for (const auto& [type, affinity] : cases) EXPECT_EQ(AffinityOfDeclaredType(type), affinity) << type;
}

}  // namespace
