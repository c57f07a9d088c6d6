#include "sdf/application/fragment_reach.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_set>

#include "sdf/parsing/page_layout.hpp"

namespace sdf::application {

namespace {

// Slots named in one event's message at most.
constexpr std::size_t kSlotsNamed = 8;

}  // namespace

FragmentReach::FragmentReach(const domain::IPageStorage& storage, const parsing::PageDirectory& directory,
                             const std::vector<std::uint64_t>& tablePages)
    : storage_(storage), directory_(directory), tablePages_(tablePages) {}

domain::ByteSpan FragmentReach::PageBytes(std::uint64_t pageIndex) const {
    const domain::ByteSpan bytes = storage_.PageBytes(pageIndex);
    Note(pageIndex, bytes);
    return bytes;
}

void FragmentReach::Note(std::uint64_t page, domain::ByteSpan bytes) const {
    // A walk lists no record on a part of a page; a page read again (a
    // chain page the walk dropped and came back to) is listed already.
    if (bytes.size() < domain::kPageSize || pages_.count(page) != 0) return;
    ListedPage& listed = pages_[page];
    parsing::PageView(bytes).RowsWithContinuation(slices_);
    for (const parsing::ContinuedRowSlice& slice : slices_) {
        listed.listed.set(slice.slot);
        if (slice.isRowStart) listed.rowStart.set(slice.slot);
        if (slice.hasContinuation) listed.links.emplace_back(static_cast<std::uint16_t>(slice.slot), slice.link);
    }
}

std::uint32_t FragmentReach::LinkOf(const ListedPage& page, std::uint64_t slot) {
    auto it = std::lower_bound(page.links.begin(), page.links.end(), slot,
                               [](const std::pair<std::uint16_t, std::uint32_t>& l, std::uint64_t s) {
                                   return l.first < s;
                               });
    return it != page.links.end() && it->first == slot ? it->second : 0;
}

void FragmentReach::Report(domain::IDamageSink& sink, const std::string& table) const {
    // The table's data pages the walk listed, each once.
    std::vector<ListedPages::const_iterator> listed;
    std::unordered_set<std::uint64_t> seen;
    for (std::uint64_t page : tablePages_) {
        auto at = pages_.find(page);
        if (at != pages_.end() && seen.insert(page).second) listed.push_back(at);
    }

    // Each row's chain, followed from its start as the chain walker follows
    // it: a link the directory resolves, to a page below the page count, to a
    // slot that page lists. The walker joined what it could read, so every
    // page it hopped to was read through here. A fragment reached once is not
    // followed again, so loops and chains that share records end.
    std::unordered_map<std::uint64_t, parsing::PageView::SlotSet> reached;
    for (const auto& at : listed) {
        for (std::size_t s = 0; s < at->second.rowStart.size(); ++s) {
            if (!at->second.rowStart.test(s)) continue;
            for (std::uint32_t link = LinkOf(at->second, s); link != 0;) {
                const std::optional<std::uint64_t> next = directory_.ResolveLink(link);
                if (!next || *next >= storage_.PageCount()) break;
                auto to = pages_.find(*next);
                const std::uint64_t slot = link & parsing::layout::kLinkSlotMask;
                // Slots from 1024 on do not exist: the walker finds no record there.
                if (to == pages_.end() || slot >= parsing::layout::kMaxSlots || !to->second.listed.test(slot)) break;
                parsing::PageView::SlotSet& marks = reached[*next];
                if (marks.test(slot)) break;
                marks.set(slot);
                link = LinkOf(to->second, slot);
            }
        }
    }

    // Every record of the table's pages that is neither a row start nor
    // reached: a fragment that no row reads.
    for (const auto& at : listed) {
        const std::uint64_t page = at->first;
        parsing::PageView::SlotSet lost = at->second.listed & ~at->second.rowStart;
        if (lost.none()) continue;
        auto marks = reached.find(page);
        if (marks != reached.end()) lost &= ~marks->second;
        if (lost.none()) continue;
        domain::DamageEvent event;
        event.kind = domain::DamageKind::BrokenChain;
        event.table = table;
        event.page = page;
        std::string slots;
        std::size_t named = 0;
        for (std::size_t s = 0; s < lost.size(); ++s) {
            if (!lost.test(s)) continue;
            if (named == 0) event.slot = s;
            if (named < kSlotsNamed) slots += (named == 0 ? "" : ", ") + std::to_string(s);
            ++named;
        }
        if (named > kSlotsNamed) slots += ", ...";
        // One fragment is named by the event's slot; more are listed.
        event.message = named == 1 ? std::string("a row fragment that no row's chain reaches (a link was lost)")
                                   : std::to_string(named) +
                                         " row fragments that no row's chain reaches (a link was lost): slots " + slots;
        sink.Report(event);
    }
}

}  // namespace sdf::application
