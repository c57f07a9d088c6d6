#pragma once

// What one pass over every page of a file learns, kept for the life of the
// database: each page's header summary and, when the file carries a valid
// page map, the current physical page of every logical page id. The catalog
// scanner, the fragment reassembler and the LOB registry all ask it.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/page_storage.hpp"

namespace sdf::parsing {

// A page's header as the rest of the reader sees it. Byte 6 and the word at
// 16 mean more in engine files than in plain ones: with a page map, byte 6
// is the type in its high nibble over lid bits 16-19, and the owner is the
// 20-bit lid of the table's own page when every data page names such a page.
struct PageSummary {
    std::uint8_t type = 0;       // the page type: byte 6, or its high nibble under a page map
    std::uint32_t owner = 0;     // the owning object: byte 16, or u32@16 & 0xFFFFF (see WideOwners)
    std::uint32_t lid = 0;       // u32@4 & 0xFFFFF
    std::uint8_t typeByte = 0;   // byte 6 as stored
    std::uint32_t ownerWord = 0; // u32@16 as stored
    std::uint32_t counter = 0;   // u32@8, the engine's write counter
    bool hasSysMarker = false;   // a data page holding the bytes "__Sys" anywhere
    bool isCurrent = true;       // named by the page map (always true without one)
};

class PageDirectory {
public:
    // Pages per part when the first pass is split across threads: below
    // this a thread costs more than it saves.
    static constexpr std::uint64_t kMinPagesPerPart = 1024;
    static constexpr unsigned kMaxParts = 4;

    // Reads every page once. A large file on a storage that allows
    // concurrent copies is read in up to `threads` parts side by side (0:
    // as many as the machine has cores, at most kMaxParts); the result is
    // the same either way, and so is the error when a page cannot be read:
    // the one of the lowest page that fails.
    explicit PageDirectory(const domain::IPageStorage& storage, unsigned threads = 0);

    std::uint64_t PageCount() const { return summaries_.size(); }
    const PageSummary& Summary(std::uint64_t page) const { return summaries_[page]; }

    // True when the file's page map passed its checks; page walks then visit
    // only current pages and logical ids resolve through the map.
    bool HasPageMap() const { return hasPageMap_; }

    // True when page owners are 20-bit table-page lids: the file has a page
    // map and every current data page's u32@16 & 0xFFFFF names a current
    // table page. Table ids are then SysTablePageId & 0xFFFFF; otherwise
    // owners and table ids are one byte.
    bool WideOwners() const { return wideOwners_; }

    // The page type a header byte 6 stands for in this file: its high nibble
    // under a page map, the whole byte without one.
    std::uint8_t TypeOf(std::uint8_t typeByte) const {
        return hasPageMap_ ? static_cast<std::uint8_t>(typeByte & 0xF0) : typeByte;
    }

    // Pages that catalog and data-page walks visit, ascending: the current
    // pages with a page map, every page without one.
    const std::vector<std::uint64_t>& WalkPages() const { return walkPages_; }

    // Physical page of a logical id: from the page map when there is one,
    // otherwise the highest-numbered page carrying that id in its header.
    std::optional<std::uint64_t> PhysicalPageOf(std::uint32_t lid) const;

    // Page a continuation link (>= 0x3FF000) names: map[link >> 12] with a
    // page map, (link >> 12) - 1022 without one. Empty when the map does not
    // know the id. The result may lie beyond the file; callers check.
    std::optional<std::uint64_t> ResolveLink(std::uint32_t link) const;

    // What the first pass found wrong with the file's length and its page
    // map: a file that ends part-way through a page, or pages the map names
    // just past the end (one Truncated event for all of it); entries naming a
    // page that does not carry the entry's id, or one far past the end (one
    // InvalidPage event each); a map its root pointer or its pages make
    // unusable in a file that has one (one InvalidPage event). Empty for a
    // sound map and for a whole file without one.
    const std::vector<domain::DamageEvent>& Damage() const { return damage_; }

private:
    // Summaries of pages [from, to), read in runs; page 0's root pointer
    // goes to rootPage.
    void SummarisePages(const domain::IPageStorage& storage, std::uint64_t from, std::uint64_t to,
                        bool ownBuffer, std::uint64_t& rootPage);
    void SummariseInParts(const domain::IPageStorage& storage, unsigned parts, std::uint64_t& rootPage);
    void UseEveryPage();
    bool LoadPageMap(const domain::IPageStorage& storage, std::uint64_t rootPage);
    // False, with the reason in `why` and the page at fault in `where`, when
    // the map pages fail their checks.
    bool BuildMap(const domain::IPageStorage& storage, std::uint64_t rootPage,
                  const std::vector<std::uint64_t>& mapPages, const char*& why, std::uint64_t& where);
    // Physical numbers of the map pages, index j = map page j, as the root's
    // list up to its first 0 names them (a page that cannot be map page
    // j >= 1 is kept as 0: its lids go to the per-lid fallback), or as the
    // root's count names them. Empty when no usable first map page is named.
    std::vector<std::uint64_t> MapPagesUpToFirstZero(domain::ByteSpan root) const;
    std::vector<std::uint64_t> MapPagesByCount(domain::ByteSpan root) const;
    // Types and owners as the file's structures say, once the map is known.
    void SettleTypesAndOwners();

    // Records a last page the file holds only part of (a file storage
    // reading a size that is no multiple of the page size).
    void NoteCutLastPage(const domain::IPageStorage& storage);
    // Records that page 0 names no root (rootPage, inside the file, is not
    // one) when the file shows it has a page map all the same.
    void NoteLostRoot(std::uint64_t rootPage);
    // Records the map's damage once the map is read; rootPage is page 0's pointer.
    void NoteMapDamage(std::uint64_t rootPage, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& invalid);

    std::vector<PageSummary> summaries_;
    std::vector<domain::DamageEvent> damage_;
    bool hasPageMap_ = false;
    bool wideOwners_ = false;
    std::vector<std::uint64_t> walkPages_;
    // lid -> physical page, sorted by lid for binary search.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> lidToPage_;
};

}  // namespace sdf::parsing
