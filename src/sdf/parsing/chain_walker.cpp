/*
 * Joins a continued record's fragments by following each link to a slot on another page, and turns
 * a chain that breaks off into a damage event. Each walker has one byte budget that every Join and
 * Take draws down, so it limits the whole walk, not one chain. Hops read pages through ChainPages,
 * except a page the caller holds, which is searched in its own slices.
 */
#include "sdf/parsing/chain_walker.hpp"

#include <algorithm>
#include <optional>
#include <string>

namespace sdf::parsing {

namespace {

// Slices are listed in ascending slot order, each slot at most once.
const ContinuedRowSlice* FindSlot(const std::vector<ContinuedRowSlice>& slices, std::uint64_t slot) {
    // The binary search needs the ascending order; a bound that lands on a larger slot or on the
    // end gives nullptr.
    auto it = std::lower_bound(slices.begin(), slices.end(), slot,
                               [](const ContinuedRowSlice& s, std::uint64_t value) { return s.slot < value; });
    return it != slices.end() && it->slot == slot ? &*it : nullptr;
}

}  // namespace

std::string_view Describe(ChainEnd end) {
    switch (end) {
        case ChainEnd::UnknownPage: return "continues on a page that is not in the file";
        case ChainEnd::MissingSlot: return "continues in a slot that holds no record";
        case ChainEnd::TooLong: return "continues past the chain limit of 64 fragments";
        case ChainEnd::OverBudget: return "continues through records already read (a loop or a shared record)";
        case ChainEnd::Complete: break;
    }
    return "is complete";
}

ChainWalker::ChainWalker(const domain::IPageStorage& storage, const PageDirectory& directory, std::uint64_t budget,
                         std::size_t pagesKept)
    : storage_(storage), directory_(directory), budget_(budget), pages_(storage, pagesKept) {}

bool ChainWalker::Take(std::uint64_t bytes) {
    // Checking before subtracting keeps budget_ from wrapping: with a budget of 100, a request for
    // 120 bytes returns false and leaves 100.
    if (bytes > budget_) return false;
    budget_ -= bytes;
    return true;
}

ChainEnd ChainWalker::Join(const ContinuedRowSlice& first, domain::ByteVector& out, const HeldPage* held) {
    ContinuedRowSlice current = first;
    for (int hop = 0; current.hasContinuation; ++hop) {
        // The check runs before each hop, so at most 64 continuations are joined; a link still
        // pending after them returns TooLong and keeps the fragments joined so far.
        if (hop >= kMaxHops) return ChainEnd::TooLong;
        const std::optional<std::uint64_t> page = directory_.ResolveLink(current.link);
        if (!page || *page >= storage_.PageCount()) return ChainEnd::UnknownPage;
        std::optional<ContinuedRowSlice> next;
        if (held != nullptr && held->number == *page) {
            if (const ContinuedRowSlice* found = FindSlot(*held->slices, current.nextSlot)) next = *found;
        } else {
            next = pages_.Find(*page, current.nextSlot);
        }
        if (!next) return ChainEnd::MissingSlot;
        // The budget is taken before appending, so on OverBudget `out` holds only the fragments
        // that fit.
        if (!Take(next->bytes.size())) return ChainEnd::OverBudget;
        out.insert(out.end(), next->bytes.begin(), next->bytes.end());
        current = *next;
    }
    return ChainEnd::Complete;
}

void ReportChainEnd(domain::IDamageSink* damage, ChainEnd end, std::uint64_t page, std::uint64_t slot,
                    std::string_view what) {
    if (damage == nullptr || end == ChainEnd::Complete) return;
    domain::DamageEvent event;
    event.kind = domain::DamageKind::BrokenChain;
    event.page = page;
    event.slot = slot;
    // For example, what "row" with MissingSlot gives "row read in part: its chain continues in a
    // slot that holds no record".
    event.message = std::string(what) + " read in part: its chain " + std::string(Describe(end));
    damage->Report(event);
}

}  // namespace sdf::parsing
