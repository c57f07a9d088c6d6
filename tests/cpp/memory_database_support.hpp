#pragma once

// A database over in-memory pages, for tests of what reads tables through
// the facade (the facade itself, the columnar scan, queries over it): a
// storage that notes the pages read, a catalog given as it is, and table T
// (id int, doc image) whose rows and large values lie on pages built here.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "rows_test_support.hpp"
#include "sdf/application/sqlce_database.hpp"
#include "sdf/parsing/catalog_page_scanner.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/row_decoder.hpp"
#include "sdf/parsing/row_fragment_reassembler.hpp"
#include "sdf/parsing/sdf_database_components.hpp"

namespace sdf::application::memory_database {

using domain::ByteVector;
using domain::ColumnType;
using domain::TableDef;
using namespace sdf::testing::rows;

// Pages by number, noting every page read through either entry.
class RecordingStorage final : public domain::IPageStorage {
public:
    explicit RecordingStorage(std::vector<ByteVector> pages) : pages_(std::move(pages)) {}
    std::uint64_t PageCount() const override { return pages_.size(); }
    domain::ByteSpan PageBytes(std::uint64_t page) const override {
        if (page >= pages_.size()) throw std::out_of_range("page number out of range");
        if (page >= failFrom_) throw std::runtime_error("failed to read page " + std::to_string(page));
        read_.insert(page);
        return domain::ByteSpan(pages_[page]);
    }
    std::uint64_t CopyPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const override {
        if (first >= pages_.size()) throw std::out_of_range("page number out of range");
        if (first + count > failFrom_) throw std::runtime_error("failed to read page " + std::to_string(failFrom_));
        count = std::min<std::uint64_t>(count, pages_.size() - first);
        for (std::uint64_t i = 0; i < count; ++i) {
            read_.insert(first + i);
            std::memcpy(out + i * domain::kPageSize, pages_[first + i].data(), domain::kPageSize);
        }
        return count;
    }
    std::set<std::uint64_t>& Read() const { return read_; }
    // Every read of a page from `page` on fails from now on.
    void FailFrom(std::uint64_t page) const { failFrom_ = page; }

private:
    std::vector<ByteVector> pages_;
    mutable std::set<std::uint64_t> read_;
    mutable std::uint64_t failFrom_ = UINT64_MAX;
};

// Hands out a fixed table catalog, as if read from the file.
class FixedCatalog final : public parsing::ITableCatalogBuilder {
public:
    explicit FixedCatalog(std::vector<TableDef> tables) {
        for (auto& t : tables) tables_.emplace(t.Name(), std::move(t));
    }
    std::map<std::string, TableDef> BuildTables(const domain::IPageStorage&, domain::IDamageSink*) const override {
        return tables_;
    }

private:
    std::map<std::string, TableDef> tables_;
};

// A database over `pages` (page 0 first), held by a `Storage`, whose
// catalog is `tables`; the real directory, scanner, registry, decoder and
// reassembler do the rest.
template <typename Storage>
struct DatabaseOver {
    Storage* storage = nullptr;  // owned by the database
    std::unique_ptr<SqlceDatabase> db;

    DatabaseOver(std::vector<ByteVector> pages, std::vector<TableDef> tables) {
        auto memory = std::make_unique<Storage>(std::move(pages));
        storage = memory.get();
        parsing::SdfDatabaseComponents c;
        c.storage = std::move(memory);
        c.pageDirectory = std::make_shared<const parsing::PageDirectory>(*c.storage);
        c.catalogScanner = std::make_shared<parsing::CatalogPageScanner>(c.pageDirectory);
        c.catalogBuilder = std::make_shared<FixedCatalog>(std::move(tables));
        c.lobRegistry = std::make_shared<parsing::LobChainRegistry>(*c.storage, c.pageDirectory);
        c.rowDecoder = std::make_shared<parsing::RowDecoder>(c.lobRegistry);
        c.fragmentReassembler = std::make_shared<parsing::RowFragmentReassembler>(c.pageDirectory);
        db = std::make_unique<SqlceDatabase>(std::move(c));
    }
};

using Database = DatabaseOver<RecordingStorage>;

constexpr std::uint8_t kObject = 5;
constexpr std::uint32_t kFirstLobLid = 2000;

// T: id int, doc image. Row i holds id i and a large value of 5000 bytes
// (two chunks on two LOB data pages of their own) when `withLobs`.
inline TableDef IdAndImage() {
    TableDef table("T", kObject);
    table.Columns().emplace_back("id", 1, 0, ColumnType::Int, 4, 0, 0);
    table.Columns().emplace_back("doc", 2, 0, ColumnType::Image, 0, 0, 0);
    return table;
}

inline ByteVector IdAndImageRow(std::int32_t id, const std::vector<std::uint32_t>& lobIds, std::uint32_t length) {
    // header, null bitmap (2 columns), id, one entry (start 0), the pointer
    const ByteVector pointer = Cat({U32(length), U32(0), PackIds(lobIds)});
    return Cat({U32(2), U8(0), U32(static_cast<std::uint32_t>(id)), U16(0), pointer});
}

constexpr std::uint32_t kLobLength = 5000;

inline ByteVector LobByte(std::int32_t row, std::uint64_t at) { return {static_cast<std::uint8_t>(row * 31 + at)}; }

// Page 0 blank; data pages of `perPage` rows each; then the LOB pages.
inline std::vector<ByteVector> IdAndImagePages(int rows, int perPage, std::set<std::uint64_t>& lobPages) {
    std::vector<ByteVector> pages{ByteVector(domain::kPageSize, 0)};
    std::vector<ByteVector> lobs;
    PageBuilder page(0, kObject);
    for (int i = 0; i < rows; ++i) {
        const std::uint32_t first = kFirstLobLid + 2 * static_cast<std::uint32_t>(i);
        page.Add(IdAndImageRow(i, {first, first + 1}, kLobLength));
        if ((i + 1) % perPage == 0 || i + 1 == rows) {
            pages.push_back(page.Bytes());
            page = PageBuilder(0, kObject);
        }
        for (std::uint32_t chunk = 0; chunk < 2; ++chunk) {
            ByteVector lob = BlankPage(first + chunk, 0x30, 0);
            for (std::uint64_t k = 0; k < 4080; ++k) lob[16 + k] = LobByte(i, chunk * 4080 + k)[0];
            lobs.push_back(std::move(lob));
        }
    }
    for (auto& lob : lobs) {
        lobPages.insert(pages.size());
        pages.push_back(std::move(lob));
    }
    return pages;
}

}  // namespace sdf::application::memory_database
