/*
 * Writes a SQLite database file from scratch, one table at a time, with rows in rowid order.
 * BeginTable, AddRow and EndTable build each table's b-tree bottom-up. AddCell encodes a row as a
 * record in a leaf cell, full leaves are written as they fill, and EndTable stacks interior pages
 * over the leaves. Pages from 2 on are written strictly in number order through a 4 MiB buffer.
 * Page 1, which holds the file header and the schema table's root, is assembled by Finish after
 * every table and written last. The calls run BeginTable, AddRow..., EndTable, repeated as needed,
 * then Finish once.
 */
#include "sdf/infrastructure/sqlite_file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sdf/domain/exceptions.hpp"

namespace sdf::infrastructure {

namespace {

// Page 1 starts with the 100-byte file header, and its b-tree header follows at offset 100.
constexpr std::size_t kFileHeaderSize = 100;
// A leaf table page header is 8 bytes; an interior one adds the 4-byte page number of its right
// child.
constexpr std::size_t kLeafHeaderSize = 8;
constexpr std::size_t kInteriorHeaderSize = 12;
constexpr std::uint8_t kLeafTablePage = 0x0D;
constexpr std::uint8_t kInteriorTablePage = 0x05;
// SQLite counts every cell as at least 4 bytes long.
constexpr std::size_t kMinCellSize = 4;
// Pages gathered before one write to the file.
constexpr std::size_t kOutBytes = std::size_t{4} << 20;
// Library version recorded in the header (3.40.1): any valid number will do.
constexpr std::uint32_t kWriterVersion = 3040001;

// The SQLite file format is big-endian throughout.
void Put16(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void Put32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// Example: 200 has 8 significant bits and takes 2 bytes. Any value with a bit at or above bit 56
// takes the 9-byte form.
std::size_t VarintLength(std::uint64_t v) {
    if (v <= 0x7f) return 1;
    if ((v >> 56) != 0) return 9;
    std::size_t n = 1;
    while ((v >>= 7) != 0) ++n;
    return n;
}

// Big-endian groups of 7 bits, the high bit set on every byte but the last;
// a ninth byte, when needed, carries 8 bits.
std::size_t PutVarint(std::uint8_t* p, std::uint64_t v) {
    if (v <= 0x7f) {
        p[0] = static_cast<std::uint8_t>(v);
        return 1;
    }
    if ((v >> 56) != 0) {
        // In the 9-byte form the last byte holds the low 8 bits whole, and the eight bytes before
        // it carry the remaining 56 bits, 7 bits each.
        p[8] = static_cast<std::uint8_t>(v);
        v >>= 8;
        for (int i = 7; i >= 0; --i) {
            p[i] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
            v >>= 7;
        }
        return 9;
    }
    // The 7-bit groups are produced low first and then reversed, and only the last output byte
    // lacks the high bit. Example: 200 becomes 0x81 0x48.
    std::uint8_t reversed[9];
    std::size_t n = 0;
    do {
        reversed[n++] = static_cast<std::uint8_t>((v & 0x7f) | 0x80);
        v >>= 7;
    } while (v != 0);
    reversed[0] &= 0x7f;
    for (std::size_t i = 0; i < n; ++i) p[i] = reversed[n - 1 - i];
    return n;
}

// Serial type and body size of an integer.
std::uint32_t IntegerSerialType(std::int64_t v) {
    // Serial types 8 and 9 encode the constants 0 and 1 with no body bytes.
    if (v == 0) return 8;
    if (v == 1) return 9;
    // Negative values are complemented, so the range test matches their two's-complement width. So
    // -128 gives 127 and fits in one byte, while -129 gives 128 and needs two.
    const std::uint64_t u = v < 0 ? ~static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
    if (u <= 0x7f) return 1;
    if (u <= 0x7fff) return 2;
    if (u <= 0x7fffff) return 3;
    if (u <= 0x7fffffff) return 4;
    // Serial 5 is a 6-byte integer; anything wider is serial 6, which takes 8 bytes.
    if (u <= 0x7fffffffffffULL) return 5;
    return 6;
}

std::size_t IntegerBodySize(std::uint32_t serial) {
    // Indexed by serial types 0 to 9. Serial 7 is the 8-byte real, and serials 8 and 9 carry no
    // bytes.
    static constexpr std::size_t kSizes[] = {0, 1, 2, 3, 4, 6, 8, 8, 0, 0};
    return kSizes[serial];
}

std::uint64_t SerialType(const SqliteValue& v) {
    switch (v.type) {
        case SqliteValue::Type::Null: return 0;
        case SqliteValue::Type::Integer: return IntegerSerialType(v.integer);
        case SqliteValue::Type::Real: return 7;
        // Text of n bytes is serial 13 + 2n and a blob is 12 + 2n. So "abc" is serial 19 and an
        // empty blob is serial 12.
        case SqliteValue::Type::Text: return 13 + 2 * static_cast<std::uint64_t>(v.size);
        case SqliteValue::Type::Blob: return 12 + 2 * static_cast<std::uint64_t>(v.size);
    }
    return 0;
}

std::size_t BodySize(const SqliteValue& v, std::uint64_t serial) {
    switch (v.type) {
        case SqliteValue::Type::Null: return 0;
        case SqliteValue::Type::Integer: return IntegerBodySize(static_cast<std::uint32_t>(serial));
        case SqliteValue::Type::Real: return 8;
        case SqliteValue::Type::Text:
        case SqliteValue::Type::Blob: return v.size;
    }
    return 0;
}

// The part of a leaf payload of `size` bytes kept in the cell, on pages of
// `usable` bytes.
std::size_t LocalSize(std::size_t size, std::size_t usable, std::size_t maxLocal, std::size_t minLocal) {
    // Worked example with 4096-byte pages (maxLocal 4061, minLocal 489). A 5000-byte payload keeps
    // 489 + (4511 % 4092) = 908 bytes in the cell. It spills 4092 bytes, which fill exactly one
    // overflow page after that page's 4-byte next pointer.
    if (size <= maxLocal) return size;
    const std::size_t k = minLocal + (size - minLocal) % (usable - 4);
    return k <= maxLocal ? k : minLocal;
}

bool Contains(const std::string& upper, const char* part) { return upper.find(part) != std::string::npos; }

[[noreturn]] void ThrowWriteError(int error) {
    throw domain::OutputFileException(std::string("could not write the SQLite file: ") + std::strerror(error), error);
}

}  // namespace

// The rules are tried in this order, so earlier ones win. "FLOATING POINT" contains INT and gets
// integer affinity, and "VARCHAR" gets text. An empty or blank type gets Blob, and an unmatched
// type such as "DECIMAL" is Numeric.
SqliteAffinity AffinityOfDeclaredType(const std::string& declaredType) {
    std::string upper(declaredType);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (Contains(upper, "INT")) return SqliteAffinity::Integer;
    if (Contains(upper, "CHAR") || Contains(upper, "CLOB") || Contains(upper, "TEXT")) return SqliteAffinity::Text;
    if (Contains(upper, "BLOB") || upper.find_first_not_of(" \t\r\n") == std::string::npos) {
        return SqliteAffinity::Blob;
    }
    if (Contains(upper, "REAL") || Contains(upper, "FLOA") || Contains(upper, "DOUB")) return SqliteAffinity::Real;
    return SqliteAffinity::Numeric;
}

// One b-tree page being filled: cells from the end of the page down, their
// offsets after the page header. `headerOffset` is 100 on page 1.
class SqliteFileWriter::PageBuilder {
public:
    // contentStart_ begins at the page end and moves down as cells are added. The cell pointer
    // array grows upward from just after the page header.
    PageBuilder(std::size_t pageSize, bool leaf, std::size_t headerOffset)
        : bytes_(pageSize, 0), leaf_(leaf), headerOffset_(headerOffset), contentStart_(pageSize) {}

    std::size_t Cells() const { return cells_; }
    std::int64_t LastKey() const { return lastKey_; }
    bool Fits(std::size_t cellSize) const {
        // Counts the new cell's pointer too: the header offset, the page header, and 2 bytes for
        // every pointer including the next one.
        const std::size_t used = headerOffset_ + HeaderSize() + 2 * (cells_ + 1);
        return used + cellSize <= contentStart_;
    }
    // Room for the next cell (which must fit), `key` being its rowid.
    std::uint8_t* AddCell(std::size_t cellSize, std::int64_t key) {
        contentStart_ -= cellSize;
        // Pointers follow the order of AddCell calls, so cells must come in ascending rowid order,
        // as AddRow and Finish supply them.
        Put16(&bytes_[headerOffset_ + HeaderSize() + 2 * cells_], static_cast<std::uint32_t>(contentStart_));
        ++cells_;
        lastKey_ = key;
        return &bytes_[contentStart_];
    }
    // The page, its header written; `rightChild` for interior pages.
    std::uint8_t* Finish(std::uint32_t rightChild) {
        std::uint8_t* h = &bytes_[headerOffset_];
        h[0] = leaf_ ? kLeafTablePage : kInteriorTablePage;
        // No freeblocks, and below, no fragmented bytes: the cells are packed with no gaps.
        Put16(h + 1, 0);
        Put16(h + 3, static_cast<std::uint32_t>(cells_));
        Put16(h + 5, static_cast<std::uint32_t>(contentStart_ == 65536 ? 0 : contentStart_));  // 0: 65536
        h[7] = 0;
        if (!leaf_) Put32(h + 8, rightChild);
        return bytes_.data();
    }
    void Reset() {
        std::fill(bytes_.begin(), bytes_.end(), std::uint8_t{0});
        cells_ = 0;
        contentStart_ = bytes_.size();
        lastKey_ = 0;
    }

private:
    std::size_t HeaderSize() const { return leaf_ ? kLeafHeaderSize : kInteriorHeaderSize; }

    std::vector<std::uint8_t> bytes_;
    bool leaf_;
    std::size_t headerOffset_;
    std::size_t cells_ = 0;
    std::size_t contentStart_;
    std::int64_t lastKey_ = 0;
};

// For 4096-byte pages, maxLocal is 4061 and minLocal is (4084 * 32 / 255) - 23 = 489. These are
// the most and the least of a payload that a leaf cell keeps locally.
SqliteFileWriter::SqliteFileWriter(const std::string& path, std::uint32_t pageSize)
    : pageSize_(pageSize), maxLocal_(pageSize - 35), minLocal_((pageSize - 12) * 32 / 255 - 23) {
    if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) {
        throw std::invalid_argument("a SQLite page size is a power of two from 512 to 65536");
    }
    // O_EXCL and O_NOFOLLOW refuse an existing file or a symlink at the path, and mode 0600 makes
    // the new file readable and writable only by its owner.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        const int error = errno;
        throw domain::OutputFileException(std::string("could not create the SQLite file: ") + std::strerror(error),
                                          error);
    }
    outStart_ = pageSize_;  // page 2 onwards; page 1 is written last
    out_.reserve(kOutBytes + pageSize_);
}

SqliteFileWriter::~SqliteFileWriter() {
    if (fd_ >= 0) ::close(fd_);
}

void SqliteFileWriter::WritePage(std::uint32_t page, const std::uint8_t* bytes) {
    // Pages are numbered from 1, so page n starts at byte (n - 1) * pageSize.
    const std::uint64_t at = static_cast<std::uint64_t>(page - 1) * pageSize_;
    if (page == 1) {
        // Page 1 is written in place at offset 0, after the buffered pages have gone out, so it
        // can be written last.
        FlushOut();
        std::size_t done = 0;
        while (done < pageSize_) {
            const ssize_t n = ::pwrite(fd_, bytes + done, pageSize_ - done, static_cast<off_t>(at + done));
            // Interrupted writes are retried, and a write of zero bytes is reported as EIO so the
            // loop cannot spin.
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) ThrowWriteError(n < 0 ? errno : EIO);
            done += static_cast<std::size_t>(n);
        }
        return;
    }
    // Every other page is written in the order it was numbered.
    if (at != outStart_ + out_.size()) throw std::logic_error("SQLite pages written out of order");
    // Pages collect in out_ and go to the file once at least kOutBytes have gathered. The reserve
    // made in the constructor keeps this insert from reallocating.
    out_.insert(out_.end(), bytes, bytes + pageSize_);
    if (out_.size() >= kOutBytes) FlushOut();
}

void SqliteFileWriter::FlushOut() {
    std::size_t done = 0;
    while (done < out_.size()) {
        const ssize_t n = ::pwrite(fd_, out_.data() + done, out_.size() - done, static_cast<off_t>(outStart_ + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) ThrowWriteError(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    // outStart_ tracks the file offset of the first byte in out_, and the order check in WritePage
    // relies on it.
    outStart_ += out_.size();
    out_.clear();
}

void SqliteFileWriter::BeginTable(const std::string& name, const std::string& createSql) {
    if (inTable_ || finished_) throw std::logic_error("SQLite table begun out of turn");
    inTable_ = true;
    tableName_ = name;
    tableSql_ = createSql;
    // Rowids restart at 1 for each table, since AddRow increments before use.
    rowid_ = 0;
    leaves_.clear();
    // The leaf builder is created once and reused for every table.
    if (!leaf_) leaf_ = std::make_unique<PageBuilder>(pageSize_, true, 0);
    leaf_->Reset();
}

void SqliteFileWriter::AddRow(const SqliteValue* values, std::size_t count) {
    if (!inTable_) throw std::logic_error("SQLite row outside a table");
    AddCell(*leaf_, leaves_, ++rowid_, values, count);
}

void SqliteFileWriter::AddCell(PageBuilder& leaf, std::vector<Child>& leaves, std::int64_t rowid,
                               const SqliteValue* values, std::size_t count) {
    // Trailing NULLs are left out, but a record keeps one column at least:
    // SQLite takes a record of none for a damaged one.
    static const SqliteValue kNull{};
    // An empty row becomes a single NULL column.
    if (count == 0) {
        values = &kNull;
        count = 1;
    }
    while (count > 1 && values[count - 1].type == SqliteValue::Type::Null) --count;

    // The record: header (its own size, then serial types), then the values.
    std::size_t serialBytes = 0;
    std::size_t bodyBytes = 0;
    serials_.resize(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t serial = SerialType(values[i]);
        serials_[i] = serial;
        serialBytes += VarintLength(serial);
        bodyBytes += BodySize(values[i], serial);
    }
    std::size_t headerBytes = serialBytes + 1;
    while (VarintLength(headerBytes) + serialBytes > headerBytes) headerBytes = serialBytes + VarintLength(headerBytes);
    const std::size_t payload = headerBytes + bodyBytes;
    record_.resize(payload);
    std::uint8_t* header = record_.data();
    std::uint8_t* body = record_.data() + headerBytes;
    header += PutVarint(header, headerBytes);
    for (std::size_t i = 0; i < count; ++i) {
        const SqliteValue& v = values[i];
        const std::uint64_t serial = serials_[i];
        header += PutVarint(header, serial);
        switch (v.type) {
            case SqliteValue::Type::Null: break;
            case SqliteValue::Type::Integer: {
                const std::size_t n = IntegerBodySize(static_cast<std::uint32_t>(serial));
                // Big-endian two's complement cut to n bytes; the serial type chose an n wide
                // enough to hold the value.
                auto u = static_cast<std::uint64_t>(v.integer);
                for (std::size_t b = n; b > 0; --b) {
                    body[b - 1] = static_cast<std::uint8_t>(u);
                    u >>= 8;
                }
                body += n;
                break;
            }
            case SqliteValue::Type::Real: {
                std::uint64_t u = 0;
                // The IEEE bits of the double, stored big-endian.
                std::memcpy(&u, &v.real, 8);
                for (std::size_t b = 8; b > 0; --b) {
                    body[b - 1] = static_cast<std::uint8_t>(u);
                    u >>= 8;
                }
                body += 8;
                break;
            }
            case SqliteValue::Type::Text:
            case SqliteValue::Type::Blob:
                if (v.size != 0) std::memcpy(body, v.bytes, v.size);
                body += v.size;
                break;
        }
    }

    const std::size_t local = LocalSize(payload, pageSize_, maxLocal_, minLocal_);
    const bool spills = local < payload;
    std::size_t cellSize = VarintLength(payload) + VarintLength(static_cast<std::uint64_t>(rowid)) + local +
                           (spills ? 4 : 0);
    // A cell shorter than 4 bytes still reserves 4, and the bytes it does not use stay zero from
    // Reset.
    cellSize = std::max(cellSize, kMinCellSize);
    // The cell must fit on the current leaf. If it does not, the leaf is written first, which also
    // numbers that leaf ahead of this record's overflow pages. A record that does not fit even on
    // an empty page throws.
    if (!leaf.Fits(cellSize)) {
        if (leaf.Cells() == 0) throw std::length_error("a record too large for its SQLite page");
        FlushLeaf(leaf, leaves);
    }

    // The overflow pages come first: the cell names the first of them.
    std::uint32_t firstOverflow = 0;
    if (spills) {
        std::size_t rest = payload - local;
        const std::uint8_t* from = record_.data() + local;
        std::vector<std::uint8_t> page(pageSize_, 0);
        // The chain links each page to number + 1, so the pages Allocate returns here must be
        // consecutive, starting at nextPage_. The last page's next pointer is 0.
        firstOverflow = nextPage_;
        while (rest > 0) {
            const std::size_t n = std::min<std::size_t>(rest, pageSize_ - 4);
            const std::uint32_t number = Allocate();
            std::fill(page.begin(), page.end(), std::uint8_t{0});
            // Each overflow page holds a 4-byte next page number, then up to pageSize - 4 payload
            // bytes.
            Put32(page.data(), rest > n ? number + 1 : 0);
            std::memcpy(page.data() + 4, from, n);
            WritePage(number, page.data());
            from += n;
            rest -= n;
        }
    }

    // Cell layout: the payload size varint, the rowid varint, the local part of the record, then
    // the first overflow page number when the record spills.
    std::uint8_t* cell = leaf.AddCell(cellSize, rowid);
    std::size_t at = PutVarint(cell, payload);
    at += PutVarint(cell + at, static_cast<std::uint64_t>(rowid));
    std::memcpy(cell + at, record_.data(), local);
    at += local;
    if (spills) Put32(cell + at, firstOverflow);
}

void SqliteFileWriter::FlushLeaf(PageBuilder& leaf, std::vector<Child>& leaves) {
    const std::uint32_t number = Allocate();
    const std::int64_t lastKey = leaf.LastKey();
    WritePage(number, leaf.Finish(0));
    // The child's key is the last rowid on the leaf, which the interior page above uses as the
    // divider.
    leaves.push_back(Child{number, lastKey});
    leaf.Reset();
}

std::uint32_t SqliteFileWriter::BuildInterior(std::vector<Child> level, bool rootOnFirstPage) {
    // Children an interior page holds whatever their keys (a key's varint
    // takes at most 9 bytes), the right-most one needing no cell.
    constexpr std::size_t kWorstCell = 4 + 9 + 2;
    // For 4096-byte pages, (4096 - 12) / 15 + 1 = 273 children per page, the last being the right
    // child.
    const std::size_t capacity = (pageSize_ - kInteriorHeaderSize) / kWorstCell + 1;
    // An interior cell is a 4-byte child page number followed by the child's last key as a varint.
    auto cellSize = [](const Child& c) { return 4 + VarintLength(static_cast<std::uint64_t>(c.lastKey)); };
    auto writePage = [&](std::uint32_t number, std::size_t headerOffset, const Child* first, std::size_t n) {
        PageBuilder page(pageSize_, false, headerOffset);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            const std::size_t size = cellSize(first[i]);
            std::uint8_t* cell = page.AddCell(size, first[i].lastKey);
            Put32(cell, first[i].page);
            PutVarint(cell + 4, static_cast<std::uint64_t>(first[i].lastKey));
        }
        const std::uint8_t* bytes = page.Finish(first[n - 1].page);
        if (number == 1) {
            std::memcpy(firstPage_.data() + headerOffset, bytes + headerOffset, pageSize_ - headerOffset);
        } else {
            WritePage(number, bytes);
        }
    };
    while (true) {
        // A single child is already the root, unless the root must be page 1, which needs an
        // interior page of its own.
        if (level.size() == 1 && !rootOnFirstPage) return level[0].page;
        if (level.size() < 2) throw std::length_error("a SQLite schema row too large for the first page");
        const std::size_t headerOffset = rootOnFirstPage ? kFileHeaderSize : 0;
        std::size_t bytes = headerOffset + kInteriorHeaderSize;
        // The exact size of this level on one page: a cell and a 2-byte pointer for every child
        // but the right-most.
        for (std::size_t i = 0; i + 1 < level.size(); ++i) bytes += cellSize(level[i]) + 2;
        if (bytes <= pageSize_) {
            const std::uint32_t number = rootOnFirstPage ? 1 : Allocate();
            writePage(number, headerOffset, level.data(), level.size());
            return number;
        }
        // Another level: the children shared evenly, so that every page has
        // at least two (an interior page needs a cell besides its right child).
        const std::size_t pages = (level.size() + capacity - 1) / capacity;
        std::vector<Child> next;
        std::size_t at = 0;
        for (std::size_t p = 0; p < pages; ++p) {
            const std::size_t n = level.size() / pages + (p < level.size() % pages ? 1 : 0);
            const std::uint32_t number = Allocate();
            writePage(number, 0, level.data() + at, n);
            next.push_back(Child{number, level[at + n - 1].lastKey});
            at += n;
        }
        level = std::move(next);
    }
}

void SqliteFileWriter::EndTable() {
    if (!inTable_) throw std::logic_error("SQLite table ended out of turn");
    // An empty table is one empty leaf.
    if (leaf_->Cells() != 0 || leaves_.empty()) FlushLeaf(*leaf_, leaves_);
    // Interior levels are built over the leaves until one page holds them all, and that page
    // becomes the table's root.
    const std::uint32_t root = BuildInterior(std::move(leaves_), false);
    leaves_.clear();
    schema_.push_back(SchemaRow{tableName_, tableSql_, root});
    inTable_ = false;
}

void SqliteFileWriter::Finish() {
    if (inTable_ || finished_) throw std::logic_error("SQLite file finished out of turn");
    // Page 1 is built here: its b-tree part is filled first and the file header last.
    firstPage_.assign(pageSize_, 0);

    // The schema table's rows: (type, name, tbl_name, rootpage, sql).
    auto text = [](const std::string& s) {
        SqliteValue v;
        v.type = SqliteValue::Type::Text;
        v.bytes = reinterpret_cast<const std::uint8_t*>(s.data());
        v.size = s.size();
        return v;
    };
    static const std::string kTable = "table";
    std::vector<std::array<SqliteValue, 5>> rows;
    std::size_t bytes = kFileHeaderSize + kLeafHeaderSize;
    for (const SchemaRow& row : schema_) {
        SqliteValue root;
        root.type = SqliteValue::Type::Integer;
        root.integer = row.root;
        rows.push_back({text(kTable), text(row.name), text(row.name), root, text(row.sql)});
        // Upper bound of the cell: varints of at most 9 bytes, record header
        // of at most 9 bytes per column, the values.
        const std::size_t payload = 9 * 6 + 8 + kTable.size() + 2 * row.name.size() + row.sql.size();
        // Per row: the payload and rowid varints, the local part, a possible overflow pointer and
        // the cell pointer.
        bytes += 9 + 9 + std::min(payload, maxLocal_) + 4 + 2;
    }

    // When the estimate fits, the schema table is a single leaf on page 1 itself, right after the
    // 100-byte header.
    if (bytes <= pageSize_) {
        PageBuilder first(pageSize_, true, kFileHeaderSize);
        std::vector<Child> unused;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // AddCell may write overflow pages for a long sql text, and the estimate has already
            // made room for the overflow pointer.
            AddCell(first, unused, static_cast<std::int64_t>(i + 1), rows[i].data(), rows[i].size());
        }
        const std::uint8_t* page = first.Finish(0);
        std::memcpy(firstPage_.data() + kFileHeaderSize, page + kFileHeaderSize, pageSize_ - kFileHeaderSize);
    } else {
        // Leaves of their own under an interior root on page 1; at least two
        // of them, as that root needs.
        PageBuilder leaf(pageSize_, true, 0);
        std::vector<Child> leaves;
        const std::size_t half = (rows.size() + 1) / 2;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // Starting a new leaf at the middle row guarantees at least two leaves even if every
            // row would fit on one, since the interior root on page 1 needs two children.
            if (i == half && leaf.Cells() != 0 && leaves.empty()) FlushLeaf(leaf, leaves);
            AddCell(leaf, leaves, static_cast<std::int64_t>(i + 1), rows[i].data(), rows[i].size());
        }
        if (leaf.Cells() != 0) FlushLeaf(leaf, leaves);
        BuildInterior(std::move(leaves), true);
    }

    // The file header.
    const std::uint32_t pages = nextPage_ - 1;
    std::uint8_t* h = firstPage_.data();
    std::memcpy(h, "SQLite format 3", 16);  // with its terminating zero
    // The page size field is 16 bits wide, so 65536 is stored as 1.
    Put16(h + 16, pageSize_ == 65536 ? 1 : static_cast<std::uint32_t>(pageSize_));
    h[18] = 1;   // file format write version: legacy (rollback journal)
    h[19] = 1;   // read version
    h[20] = 0;   // bytes reserved at the end of each page
    h[21] = 64;  // payload fractions: fixed values
    h[22] = 32;
    h[23] = 32;
    Put32(h + 24, 1);      // change counter
    Put32(h + 28, pages);  // size in pages (valid: change counter == version-valid-for)
    Put32(h + 32, 0);      // no free pages
    Put32(h + 36, 0);
    Put32(h + 40, 1);  // schema cookie
    Put32(h + 44, 4);  // schema format
    Put32(h + 48, 0);
    Put32(h + 52, 0);  // no auto-vacuum
    Put32(h + 56, 1);  // UTF-8
    Put32(h + 60, 0);
    Put32(h + 64, 0);
    Put32(h + 68, 0);
    Put32(h + 92, 1);  // version-valid-for
    Put32(h + 96, kWriterVersion);
    // WritePage flushes the buffered pages and then writes page 1 at offset 0.
    WritePage(1, firstPage_.data());
    FlushOut();
    finished_ = true;
}

}  // namespace sdf::infrastructure
