/*
 * Reads pages for one walk into buffers the reader owns. A page found in the plan pulls in the
 * plan's following consecutive pages as one run through CopyPages; any other page goes into a
 * single-page buffer. PageBytes checks the run, then the single page, then the plan, so a hit
 * costs no copy. planCursor_ remembers where the last run started, so FindInPlan usually finds the
 * next page with a short scan.
 */
#include "sdf/infrastructure/private_page_reader.hpp"

#include <algorithm>
#include <stdexcept>

namespace sdf::infrastructure {

using domain::ByteSpan;
using domain::kPageSize;

PrivatePageReader::PrivatePageReader(const domain::IPageStorage& storage, const std::vector<std::uint64_t>* plan)
    : storage_(storage), plan_(plan) {
    // The binary search in FindInPlan is only correct on a sorted plan, so an unsorted plan is
    // searched only near planCursor_.
    if (plan_ != nullptr) planAscending_ = std::is_sorted(plan_->begin(), plan_->end());
}

std::size_t PrivatePageReader::FindInPlan(std::uint64_t page) const {
    if (plan_ == nullptr) return 0;
    const std::vector<std::uint64_t>& plan = *plan_;
    // The walk's next run usually starts right after the last one.
    for (std::size_t k = planCursor_; k < plan.size() && k < planCursor_ + kRunPages + 1; ++k) {
        if (plan[k] == page) return k;
    }
    if (!planAscending_) return plan.size();
    const auto found = std::lower_bound(plan.begin(), plan.end(), page);
    return found != plan.end() && *found == page ? static_cast<std::size_t>(found - plan.begin()) : plan.size();
}

ByteSpan PrivatePageReader::PageBytes(std::uint64_t pageIndex) const {
    if (pageIndex >= runFirst_ && pageIndex - runFirst_ < runCount_) {
        return ByteSpan(run_.data() + (pageIndex - runFirst_) * kPageSize, kPageSize);
    }
    if (pageIndex == singlePage_) return ByteSpan(single_.data(), kPageSize);
    if (pageIndex >= storage_.PageCount()) throw std::out_of_range("page number out of range");

    const std::size_t k = FindInPlan(pageIndex);
    if (plan_ != nullptr && k < plan_->size()) {
        // The run: the plan's pages from k on while they follow each other.
        std::uint64_t count = 1;
        while (count < kRunPages && k + count < plan_->size() && (*plan_)[k + count] == pageIndex + count) ++count;
        if (run_.empty()) run_ = PageBuffer(kRunPages);
        runCount_ = 0;  // a copy that throws leaves nothing held
        const std::uint64_t got = storage_.CopyPages(pageIndex, count, run_.data());
        copied_ += got;
        runFirst_ = pageIndex;
        runCount_ = got;
        planCursor_ = k;
        return ByteSpan(run_.data(), kPageSize);
    }
    if (single_.empty()) single_ = PageBuffer(1);
    // The sentinel marks single_ as holding no page until the copy succeeds, as runCount_ does for
    // the run.
    singlePage_ = ~std::uint64_t{0};
    copied_ += storage_.CopyPages(pageIndex, 1, single_.data());
    singlePage_ = pageIndex;
    return ByteSpan(single_.data(), kPageSize);
}

}  // namespace sdf::infrastructure
