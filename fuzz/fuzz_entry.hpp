#pragma once

// What the fuzz targets do with one input, shared by the libFuzzer targets
// (read_fuzzer.cpp, cipher_fuzzer.cpp) and the corpus replay of the unit tests
// (tests/cpp/fuzz_replay_test.cpp), so a saved case replays the same way under
// either build.
//
// An input is a file image. It is opened through an in-memory page storage
// and then read the way a caller can read it: the table list, every schema,
// every row of every table, every large value whole and chunk by chunk. Damaged
// content must never fail, so any exception that escapes is a finding; only
// the few errors a caller is promised (a wrong password, a mode that cannot be
// decrypted, an unknown table name) are expected. A few cross-checks turn a
// silently wrong answer into a crash as well:
//   - the page-once table walk and the stateless walk (FindFirst/FindNext)
//     give the same rows at the same cursors (and the same values, while the
//     rows join no more bytes than the file holds);
//   - CountRows equals the number of rows walked;
//   - each table's whole definition (describe) lists the schema's columns,
//     and its keys and indexes name only those;
//   - the columnar scan yields as many rows, in batches whose columns all
//     hold the batch's rows (unless a numeric value does not fit its
//     column's decimal type, the one failure the scan is allowed);
//   - the table copied into a SQLite file (as a query copies it, into a
//     temporary directory) holds as many rows, unless a value has no exact
//     native form;
//   - a large value read whole equals its chunks joined, and its length.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <unistd.h>

#include "sdf/application/columnar_scan.hpp"
#include "sdf/application/sqlite_copy.hpp"
#include "sdf/application/sqlce_database.hpp"
#include "sdf/application/table_row_range.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/exceptions.hpp"
#include "sdf/domain/table_info.hpp"
#include "sdf/domain/values.hpp"
#include "sdf/infrastructure/memory_storage.hpp"
#include "sdf/parsing/sdf_database_components.hpp"
#include "sdf/parsing/sdf_page_cipher.hpp"

namespace sdf::fuzz {

// Stops the process with a message when a cross-check fails; the fuzzer
// records the input as a crash.
#define SDF_FUZZ_CHECK(condition, what)                                                        \
    do {                                                                                       \
        if (!(condition)) {                                                                    \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", what, __FILE__, __LINE__); \
            std::abort();                                                                      \
        }                                                                                      \
    } while (false)

// The password every encrypted seed is written with, and page 0's key salt.
inline constexpr char kPassword[] = "fuzzpass";
inline constexpr std::uint8_t kPage0Salt[4] = {0x11, 0x22, 0x33, 0x44};

// The stored password check block (page 0, bytes 76..171) for kPassword and
// kPage0Salt in modes 2, 3 and 4, made by the test writer's independent AES:
//   python3 fuzz/make_corpus.py --check-blocks
inline const char* CheckBlockHex(std::uint32_t mode) {
    switch (mode) {
        case 2:
            return "557dcae693f2d6149182408c5e056a0c02031e9e1660cd96b9a2c235dc77f9904a74f870966062a7516728dd0fc33a09"
                   "1d4ad41c110a9a1e3f00b2ada8504d551c511cc2030f0f318936574d6c1c4efd2410fba24ed1409b2048510f2bdf8aaa";
        case 3:
            return "021105733fbb76942cca7996d5d71058b18506b1aeb6ff1036c5fe3a36e5467437d1ebdcd3d484ddb5b455e730c149a4"
                   "b117d8a79bcb42c70afd68875c976087420bd420753c8b40b180fc1f0165bb8b1d4a4fd214a1db9dec89a9898f81b6ea";
        case 4:
            return "7973688049d947df47b3398c3f45c4a4deb595bfd7983a28c8ed007fa41e4c08456063c72d2a83e1702a4aa34f0a6b10"
                   "c3feb9f24b48b65e477bbbaf54202a6cdfdb5261ae5fb93facf88cb4ec5758445bef90aea7dbe29892901b20c7e63ba0";
        default:
            return nullptr;
    }
}

namespace detail {

inline std::uint64_t Mix(std::uint64_t hash, const void* data, std::size_t size) {
    const auto* p = static_cast<const std::uint8_t*>(data);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * 0x100000001B3ull;  // FNV-1a
    return hash;
}

inline std::uint64_t Mix(std::uint64_t hash, const std::string& text) {
    hash = Mix(hash, text.data(), text.size());
    const std::uint64_t n = text.size();
    return Mix(hash, &n, sizeof n);
}

// Reads a large value every way a caller can and checks the ways agree.
inline void ReadLob(const domain::LazyLob& lob) {
    const domain::ByteVector whole = lob.ReadBytes();
    SDF_FUZZ_CHECK(whole.size() <= lob.TotalLength(), "a large value holds more bytes than its length");
    domain::ByteVector joined;
    for (const domain::ByteVector& chunk : lob.ReadChunks()) joined.insert(joined.end(), chunk.begin(), chunk.end());
    SDF_FUZZ_CHECK(joined == whole, "a large value's chunks differ from the value read whole");
    if (lob.IsText()) (void)lob.ReadText();
}

// Reads a table through the columnar scan, in odd batches: the same number
// of rows as the row walk, every column as long as its batch.
inline void ScanColumns(const application::SqlceDatabase& db, const std::string& name, std::size_t rows) {
    const std::unique_ptr<application::ColumnarScan> scan = db.ScanColumns(name, std::nullopt, 7);
    std::size_t scanned = 0;
    try {
        for (;;) {
            ArrowArray batch{};
            if (!scan->NextBatch(&batch)) break;
            for (std::int64_t c = 0; c < batch.n_children; ++c) {
                SDF_FUZZ_CHECK(batch.children[c]->length == batch.length, "a column is not as long as its batch");
            }
            scanned += static_cast<std::size_t>(batch.length);
            batch.release(&batch);
        }
    } catch (const std::domain_error&) {
        return;  // a numeric value wider than its column: the scan stops there
    }
    SDF_FUZZ_CHECK(scanned == rows, "the columnar scan and the row walk find different rows");
}

// Copies a table into a SQLite file as a query does, every column declared
// BLOB (which takes every kind of value as it is).
inline void CopyToSqlite(const application::SqlceDatabase& db, const std::string& name,
                         const domain::TableDef& table, std::size_t rows) {
    std::string dir = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + "/sdfkit-fuzz-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return;
    const std::string path = dir + "/copy.sqlite";
    struct Cleanup {
        const std::string& dir;
        const std::string& path;
        ~Cleanup() {
            std::remove(path.c_str());
            rmdir(dir.c_str());
        }
    } cleanup{dir, path};
    application::SqliteCopyTable copy;
    copy.name = "t";
    copy.createSql = "CREATE TABLE t (";
    for (std::size_t i = 0; i < table.Columns().size(); ++i) {
        copy.createSql += (i == 0 ? "c" : ", c") + std::to_string(i) + " BLOB";
        copy.declaredTypes.push_back("BLOB");
        copy.columns.push_back(application::SqliteCopyColumn{i, i});
    }
    copy.createSql += ")";
    copy.source = name;
    application::SqliteCopy sqlite(db, {copy});
    SDF_FUZZ_CHECK(sqlite.Exact(), "a BLOB column refuses a kind of value");
    if (sqlite.Write(path)) {
        SDF_FUZZ_CHECK(sqlite.Scan(0)->RowsRead() == rows, "the SQLite copy and the row walk find different rows");
    }
}

// A digest of a row's names and values. Large values count by their length
// and kind only, so the digest itself reads no page.
inline std::uint64_t RowDigest(const domain::Row& row) {
    std::uint64_t hash = 0xCBF29CE484222325ull;
    for (const auto& [name, value] : row.Values()) {
        hash = Mix(hash, name);
        const auto& storage = value.Storage();
        const std::uint64_t kind = storage.index();
        hash = Mix(hash, &kind, sizeof kind);
        if (const auto* lob = std::get_if<domain::LazyLob>(&storage)) {
            const std::uint64_t length = lob->TotalLength();
            hash = Mix(hash, &length, sizeof length);
        } else {
            hash = Mix(hash, value.ToDisplayString());
        }
    }
    return hash;
}

struct SeenRow {
    parsing::RowCursor cursor;
    std::uint64_t digest;
};

// A walk that reports its damage to a sink reads the same rows as the walk
// without one (the sink only listens), and reports only what its counters
// count.
inline bool WalkAgrees(const application::SqlceDatabase& db, const std::string& name,
                       const std::vector<SeenRow>& seen) {
    domain::DamageTally reported;
    const application::TableRowRange range = db.IterateTable(name, &reported);
    std::size_t index = 0;
    auto it = range.begin();
    const auto end = range.end();
    for (; it != end; ++it, ++index) {
        if (index >= seen.size() || !(*it.Cursor() == seen[index].cursor)) return false;
        if (RowDigest(*it) != seen[index].digest) return false;
    }
    return index == seen.size() && it.Damage().Total() == reported.Total();
}

// The check walk over the whole file: every event names a page of the file
// (or none), and a file without damage events reads every table without a
// skip, each table's stored row count equal to its rows.
inline void CheckAgrees(const application::SqlceDatabase& db) {
    domain::DamageLog log;
    db.Check(log);
    for (const domain::DamageEvent& event : log.Events()) {
        SDF_FUZZ_CHECK(static_cast<std::size_t>(event.kind) < domain::kDamageKindCount, "an unknown damage kind");
        SDF_FUZZ_CHECK(!event.message.empty(), "a damage event without a message");
    }
    if (!log.Events().empty() || log.Dropped() != 0) return;
    for (const std::string& name : db.ListTables()) {
        const application::TableRowRange range = db.IterateTable(name);
        auto it = range.begin();
        const auto end = range.end();
        std::uint64_t rows = 0;
        for (; it != end; ++it) ++rows;
        SDF_FUZZ_CHECK(it.Damage().Total() == 0, "a walk skips what the check walk does not report");
        SDF_FUZZ_CHECK(!it.StoredRowCount() || *it.StoredRowCount() == rows,
                       "a stored row count differs from the rows of a file without damage");
    }
}

}  // namespace detail

// Rows of each table the stateless walk is compared on.
inline constexpr std::size_t kStatelessRows = 256;

// The components a stateless walk needs, borrowed from the database that
// owns them.
struct StatelessParts {
    const domain::IPageStorage* storage = nullptr;
    parsing::IRowDecoder* rowDecoder = nullptr;
    const parsing::IRowFragmentReassembler* fragmentReassembler = nullptr;
};

// Everything a caller can read from an opened database. With `stateless`,
// the first rows of every table are also found with the reassembler's
// FindFirst / FindNext and compared: the same rows at the same cursors, and
// the same values while the rows have joined no more bytes than the file
// holds (past that the page-once walk stops joining chains, by design).
inline void ReadEverything(const application::SqlceDatabase& db, const StatelessParts* stateless) {
    for (const std::string& name : db.ListTables()) {
        const domain::TableDef& table = db.RequireTable(name);
        for (const application::ColumnSchema& column : db.TableSchema(name)) (void)column.typeName.size();
        // The whole definition lists the schema's columns, and its keys and
        // indexes name only columns of the table.
        const domain::TableInfo& info = db.DescribeTable(name);
        SDF_FUZZ_CHECK(info.columns.size() == table.Columns().size(), "describe lists other columns");
        auto isColumn = [&table](const std::string& column) {
            for (const domain::ColumnDef& c : table.Columns()) {
                if (c.Name() == column) return true;
            }
            return false;
        };
        for (std::size_t i = 0; i < info.columns.size(); ++i) {
            SDF_FUZZ_CHECK(info.columns[i].name == table.Columns()[i].Name(), "describe names a column differently");
        }
        std::vector<const std::vector<std::string>*> keys;
        if (info.primaryKey) keys.push_back(&info.primaryKey->columns);
        for (const domain::KeyInfo& k : info.unique) keys.push_back(&k.columns);
        for (const domain::ForeignKeyInfo& k : info.foreignKeys) keys.push_back(&k.columns);
        for (const domain::IndexInfo& k : info.indexes) keys.push_back(&k.columns);
        for (const std::vector<std::string>* key : keys) {
            SDF_FUZZ_CHECK(!key->empty(), "a key without columns");
            for (const std::string& column : *key) SDF_FUZZ_CHECK(isColumn(column), "a key names no column");
        }

        // The page-once walk, as IterateTable and ReadTable make it.
        std::vector<detail::SeenRow> seen;
        const application::TableRowRange range = db.IterateTable(name);
        const auto end = range.end();
        for (auto it = range.begin(); it != end; ++it) {
            seen.push_back(detail::SeenRow{*it.Cursor(), detail::RowDigest(*it)});
            for (const auto& pair : it->Values()) {
                if (const auto* lob = std::get_if<domain::LazyLob>(&pair.second.Storage())) detail::ReadLob(*lob);
            }
        }
        SDF_FUZZ_CHECK(db.CountRows(name) == seen.size(), "CountRows differs from the rows walked");
        SDF_FUZZ_CHECK(detail::WalkAgrees(db, name, seen), "a walk reporting its damage reads other rows");
        detail::ScanColumns(db, name, seen.size());
        detail::CopyToSqlite(db, name, table, seen.size());

        if (stateless == nullptr) continue;
        // The stateless walk reads and lists the cursor's page again for
        // every row; the first rows of a table are enough to compare.
        const std::vector<std::uint64_t>& pages = table.DataPageNumbers();
        const std::uint64_t fileBytes = stateless->storage->PageCount() * domain::kPageSize;
        std::uint64_t joined = 0;
        std::size_t index = 0;
        for (auto row = stateless->fragmentReassembler->FindFirst(*stateless->storage, pages, {});
             row && index < kStatelessRows;
             row = stateless->fragmentReassembler->FindNext(*stateless->storage, pages, row->cursor), ++index) {
            SDF_FUZZ_CHECK(index < seen.size(), "the stateless walk finds more rows");
            SDF_FUZZ_CHECK(row->cursor == seen[index].cursor, "the two walks place a row differently");
            // Up to here the rows joined no more bytes than the file holds, so
            // the page-once walk joined every fragment too.
            joined += row->rowBytes.size();
            if (joined <= fileBytes) {
                const std::uint64_t digest = detail::RowDigest(stateless->rowDecoder->Decode(table, row->rowBytes));
                SDF_FUZZ_CHECK(digest == seen[index].digest, "the two walks decode a row differently");
            }
        }
        SDF_FUZZ_CHECK(index == std::min(seen.size(), kStatelessRows), "the stateless walk finds fewer rows");
    }
    detail::CheckAgrees(db);
    // An unknown name is the one lookup failure a caller is promised.
    try {
        (void)db.RequireTable(std::string("\xFF no such table", 16));
    } catch (const std::out_of_range&) {
    }
}

// Assembles the components over a storage and reads everything through them.
inline void OpenAndRead(std::unique_ptr<domain::IPageStorage> storage, domain::EncryptionMode mode) {
    parsing::SdfDatabaseComponents components = parsing::AssembleSdfComponents(std::move(storage), mode);
    // Shared pointers to the components outlive the facade's move of the bundle.
    const std::shared_ptr<parsing::IRowDecoder> rowDecoder = components.rowDecoder;
    const std::shared_ptr<parsing::IRowFragmentReassembler> reassembler = components.fragmentReassembler;
    const domain::IPageStorage* pages = components.storage.get();
    const application::SqlceDatabase db(std::move(components));
    const StatelessParts stateless{pages, rowDecoder.get(), reassembler.get()};
    ReadEverything(db, &stateless);
}

// read_fuzzer: the input is an unencrypted file image (a trailing part of less
// than a page is ignored).
inline int ReadPlainImage(const std::uint8_t* data, std::size_t size) {
    domain::ByteVector image(data, data + size);
    OpenAndRead(std::make_unique<infrastructure::MemoryPageStorage>(std::move(image)), domain::EncryptionMode::NONE);
    return 0;
}

// cipher_fuzzer: byte 0 chooses how the rest, a stored (encrypted) file image,
// is opened with kPassword:
//   bits 0-1  mode written to page 0: 0 -> 2, 1 -> 3, 2 -> 4, 3 -> keep the
//             stored mode field (any value, so refused modes are reached)
//   bit 2     keep page 0's stored check block and salt; otherwise the right
//             ones for kPassword are written, so the password check passes
//             and the reading path runs over whatever the pages decrypt to.
inline int ReadEncryptedImage(const std::uint8_t* data, std::size_t size) {
    if (size < 1 + domain::kPageSize) return 0;
    const std::uint8_t control = data[0];
    domain::ByteVector image(data + 1, data + size);
    std::uint32_t mode = static_cast<std::uint32_t>(image[184]) | static_cast<std::uint32_t>(image[185]) << 8 |
                         static_cast<std::uint32_t>(image[186]) << 16 | static_cast<std::uint32_t>(image[187]) << 24;
    if ((control & 3) != 3) {
        mode = 2 + (control & 3);
        for (int i = 0; i < 4; ++i) image[184 + i] = static_cast<std::uint8_t>(mode >> (8 * i));
    }
    const char* block = CheckBlockHex(mode);
    if ((control & 4) == 0 && block != nullptr) {
        for (std::size_t i = 0; i < 96; ++i) {
            auto nibble = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
            image[76 + i] = static_cast<std::uint8_t>(nibble(block[2 * i]) << 4 | nibble(block[2 * i + 1]));
        }
        std::memcpy(image.data() + 188, kPage0Salt, sizeof kPage0Salt);
    }

    std::unique_ptr<domain::IPageStorage> storage;
    try {
        auto cipher = std::make_shared<const parsing::SdfPageCipher>(domain::ByteSpan(image.data(), domain::kPageSize),
                                                                     std::string(kPassword));
        storage = std::make_unique<infrastructure::MemoryPageStorage>(std::move(image), cipher);
    } catch (const domain::UnsupportedEncryptionModeException&) {
        return 0;  // promised for every mode but 2, 3 and 4
    } catch (const domain::InvalidPasswordException&) {
        return 0;  // promised when the check block does not match
    }
    OpenAndRead(std::move(storage), static_cast<domain::EncryptionMode>(mode));
    return 0;
}

}  // namespace sdf::fuzz
