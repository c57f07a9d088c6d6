#pragma once

// A SQLite database file written from scratch, in one pass, front to back.
//
// Used to hand columns to SQLite without SQLite's own insert path: the rows
// of each table are encoded as SQLite records and laid out as the table's
// b-tree directly, so a million rows cost about as much as writing their
// bytes. The file is the standard format (version 3, UTF-8, 64 KiB pages
// unless asked otherwise, no free pages, no journal), which any SQLite
// opens and checks clean.
//
// File layout (all numbers big-endian):
//   page 1        the 100-byte file header, then the root page of the
//                 schema table (sqlite_schema: one row per table)
//   pages 2..n    every other page, in the order written: the leaves of
//                 each table as they fill, the overflow pages of a record
//                 too large for its leaf just before that leaf, then the
//                 table's interior pages, level by level up to its root
//
// Table b-tree pages:
//   byte 0        page type: 0x0D leaf, 0x05 interior
//   bytes 1-2     first free block (0: none)      bytes 3-4  cell count
//   bytes 5-6     start of the cell content area  byte 7     fragmented bytes
//   bytes 8-11    interior pages only: the right-most child's page number
//   then          2-byte offsets of the cells, in key order; the cells
//                 themselves fill the page from its end
// A leaf cell is varint(payload size), varint(rowid), the payload's local
// part and, when it spills, the 4-byte page number of its first overflow
// page (each overflow page: 4-byte next page number, 0 on the last, then
// content). An interior cell is the 4-byte page number of a child and
// varint(the largest rowid under that child).
//
// A record (the payload) is varint(header size), one varint serial type per
// column, then the values: 0 NULL; 1, 2, 3, 4, 5, 6 a signed integer of 1,
// 2, 3, 4, 6, 8 bytes; 7 a double; 8 and 9 the integers 0 and 1; N >= 12
// even a blob of (N - 12) / 2 bytes, N >= 13 odd a text of (N - 13) / 2
// bytes. Trailing NULL columns are left out (but for the first): SQLite
// reads a column a record does not hold as the column's default, NULL for
// the tables written here.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace sdf::infrastructure {

// One value of a record. Text is UTF-8; text and blob bytes are borrowed.
struct SqliteValue {
    enum class Type : std::uint8_t { Null, Integer, Real, Text, Blob };
    Type type = Type::Null;
    std::int64_t integer = 0;
    double real = 0;
    const std::uint8_t* bytes = nullptr;
    std::size_t size = 0;
};

// The affinity SQLite gives a column of a declared type (the rules of its
// CREATE TABLE: "INT" anywhere makes it INTEGER, then "CHAR", "CLOB" or
// "TEXT" TEXT, then "BLOB" or no type BLOB, then "REAL", "FLOA" or "DOUB"
// REAL, anything else NUMERIC).
enum class SqliteAffinity : std::uint8_t { Blob, Text, Numeric, Integer, Real };
SqliteAffinity AffinityOfDeclaredType(const std::string& declaredType);

class SqliteFileWriter {
public:
    static constexpr std::uint32_t kDefaultPageSize = 65536;

    // Creates `path`, which must not exist yet; never follows a link there.
    // `pageSize`: a power of two from 512 to 65536. Failing to create or
    // write the file throws domain::OutputFileException.
    explicit SqliteFileWriter(const std::string& path, std::uint32_t pageSize = kDefaultPageSize);
    ~SqliteFileWriter();
    SqliteFileWriter(const SqliteFileWriter&) = delete;
    SqliteFileWriter& operator=(const SqliteFileWriter&) = delete;

    // Starts a table; `createSql` is its CREATE TABLE statement, as the
    // schema table keeps it. Rows follow with AddRow, then EndTable.
    void BeginTable(const std::string& name, const std::string& createSql);
    // The next row (rowids count from 1).
    void AddRow(const SqliteValue* values, std::size_t count);
    void EndTable();
    // Writes the schema table and the header; the file is complete.
    void Finish();

private:
    struct Child {
        std::uint32_t page;
        std::int64_t lastKey;
    };
    class PageBuilder;

    void AddCell(PageBuilder& leaf, std::vector<Child>& leaves, std::int64_t rowid, const SqliteValue* values,
                 std::size_t count);
    void FlushLeaf(PageBuilder& leaf, std::vector<Child>& leaves);
    // Builds the interior levels over `level`; the root's page number.
    // `rootOnFirstPage`: the root goes to page 1 (the schema table's).
    std::uint32_t BuildInterior(std::vector<Child> level, bool rootOnFirstPage);
    std::uint32_t Allocate() { return nextPage_++; }
    void WritePage(std::uint32_t page, const std::uint8_t* bytes);
    void FlushOut();

    int fd_ = -1;
    std::size_t pageSize_;
    std::size_t maxLocal_;  // a record longer than this keeps only part of itself in its leaf
    std::size_t minLocal_;  // the part it keeps at least
    std::uint32_t nextPage_ = 2;
    std::vector<std::uint8_t> out_;  // pages written but not yet handed to the file
    std::uint64_t outStart_ = 0;     // file offset of out_[0]
    std::vector<std::uint8_t> record_;
    std::vector<std::uint64_t> serials_;  // of the record being built
    std::vector<std::uint8_t> firstPage_;

    // The table being written.
    bool inTable_ = false;
    std::string tableName_;
    std::string tableSql_;
    std::int64_t rowid_ = 0;
    std::vector<Child> leaves_;
    std::unique_ptr<PageBuilder> leaf_;

    struct SchemaRow {
        std::string name;
        std::string sql;
        std::uint32_t root;
    };
    std::vector<SchemaRow> schema_;
    bool finished_ = false;
};

}  // namespace sdf::infrastructure
