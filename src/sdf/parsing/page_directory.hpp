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

struct PageSummary {
    std::uint8_t type = 0;       // byte 6
    std::uint8_t owner = 0;      // byte 16
    std::uint32_t lid = 0;       // u32@4 & 0xFFFFF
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

    // What the first pass found wrong with the page map: pages it names past
    // the end of the file (one Truncated event for all of them) and entries
    // naming a page that does not carry the entry's id (one InvalidPage
    // event each). Empty for a sound map and for a file without one.
    const std::vector<domain::DamageEvent>& Damage() const { return damage_; }

private:
    // Summaries of pages [from, to), read in runs; page 0's root pointer
    // goes to rootPage.
    void SummarisePages(const domain::IPageStorage& storage, std::uint64_t from, std::uint64_t to,
                        bool ownBuffer, std::uint64_t& rootPage);
    void SummariseInParts(const domain::IPageStorage& storage, unsigned parts, std::uint64_t& rootPage);
    void UseEveryPage();
    bool LoadPageMap(const domain::IPageStorage& storage, std::uint64_t rootPage);
    std::vector<std::uint64_t> MapPageNumbers(const domain::IPageStorage& storage, std::uint64_t rootPage) const;

    // Records the map's damage once the map is read; rootPage is page 0's pointer.
    void NoteMapDamage(std::uint64_t rootPage, const std::vector<std::pair<std::uint32_t, std::uint32_t>>& invalid);

    std::vector<PageSummary> summaries_;
    std::vector<domain::DamageEvent> damage_;
    bool hasPageMap_ = false;
    std::vector<std::uint64_t> walkPages_;
    // lid -> physical page, sorted by lid for binary search.
    std::vector<std::pair<std::uint32_t, std::uint64_t>> lidToPage_;
};

}  // namespace sdf::parsing
