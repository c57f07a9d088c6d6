#pragma once

// Following continuation chains: the one walker that joins the fragments of
// table rows and catalog rows alike.
//
// A record whose 4-byte link is a continuation (page_layout.hpp) goes on in
// a slot of another page; the link names that page through the directory (a
// logical id with a page map, page + 1022 without one). A chain ends well at
// a record without a continuation. It breaks off, keeping the fragments joined
// so far, at a link to a page that is not in the file or that the map does
// not know, at a slot its page does not list, after 64 continuations, or when
// the walk's byte budget cannot hold the next fragment. Every chain of one
// walk draws on the same budget, so a damaged file whose chains loop or share
// records cannot make a walk join more bytes than the budget allows.

#include <cstdint>
#include <string_view>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/damage_report.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/parsing/chain_pages.hpp"
#include "sdf/parsing/page_directory.hpp"
#include "sdf/parsing/page_view.hpp"

namespace sdf::parsing {

// How a chain ended.
enum class ChainEnd {
    Complete,     // the last fragment has no continuation
    UnknownPage,  // a link names a page that is not in the file, or an id the map does not know
    MissingSlot,  // a link names a slot its page does not list
    TooLong,      // the hop limit was reached with links still to follow
    OverBudget,   // the walk's byte budget cannot hold the next fragment
};

// What a broken chain's row was told: "continues on a page that is not in the file", ...
std::string_view Describe(ChainEnd end);

// A page the caller already holds listed in memory; hops to it are answered
// from its slices instead of being read again.
struct HeldPage {
    std::uint64_t number;
    const std::vector<ContinuedRowSlice>* slices;  // ascending slot order
};

class ChainWalker {
public:
    static constexpr int kMaxHops = 64;
    static constexpr std::uint64_t kUnlimited = ~std::uint64_t{0};

    // Pages hopped to are kept in a ChainPages of `pagesKept` pages. The
    // storage and the directory must outlive the walker.
    ChainWalker(const domain::IPageStorage& storage, const PageDirectory& directory, std::uint64_t budget,
                std::size_t pagesKept = ChainPages::kMaxPages);

    // Appends to `out` the fragments that follow `first`, whose own body is
    // already there. `first` must not view a page buffer that the walk's
    // reads replace (pass a copy).
    ChainEnd Join(const ContinuedRowSlice& first, domain::ByteVector& out, const HeldPage* held = nullptr);

    // Takes `bytes` off the budget (a first fragment a caller counts as well);
    // false, taking nothing, when the budget does not hold them.
    bool Take(std::uint64_t bytes);
    std::uint64_t Budget() const { return budget_; }

    // Pages read from the storage so far.
    std::uint64_t PageReads() const { return pages_.PageReads(); }

private:
    const domain::IPageStorage& storage_;
    const PageDirectory& directory_;
    std::uint64_t budget_;
    ChainPages pages_;
};

// Reports a chain that did not end well, at the page and slot of its first
// fragment; a complete chain reports nothing.
void ReportChainEnd(domain::IDamageSink* damage, ChainEnd end, std::uint64_t page, std::uint64_t slot,
                    std::string_view what);

}  // namespace sdf::parsing
