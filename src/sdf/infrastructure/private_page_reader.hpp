#pragma once

#include <cstdint>
#include <vector>

#include "sdf/domain/page_storage.hpp"
#include "sdf/infrastructure/page_buffer.hpp"

namespace sdf::infrastructure {

// A reader's own window onto a shared page storage. A storage hands out
// views of one buffer it keeps for every caller, so two readers on two
// threads would overwrite each other's pages; this reader copies pages
// through the storage's CopyPages into buffers of its own instead, so that
// it may run on its own thread beside the storage's other users when the
// storage allows concurrent copies (ConcurrentCopies()).
//
// Given the pages a walk will visit, in order (the plan), a read of a page
// of the plan copies it together with the plan's next pages as long as they
// follow it in the file, up to kRunPages, with one call; later reads inside
// that run cost nothing. Any other page is copied on its own into a second
// buffer, leaving the run in place, so reads off the plan (row chains,
// large values) neither read more than they ask for nor throw the run away.
// A view lasts until the next read that misses both.
class PrivatePageReader final : public domain::IPageStorage {
public:
    static constexpr std::uint64_t kRunPages = 32;

    // The storage, and the plan when given, must outlive the reader. A plan
    // that is not ascending is used only where the walk stands.
    explicit PrivatePageReader(const domain::IPageStorage& storage,
                               const std::vector<std::uint64_t>* plan = nullptr);

    PrivatePageReader(const PrivatePageReader&) = delete;
    PrivatePageReader& operator=(const PrivatePageReader&) = delete;

    std::uint64_t PageCount() const override { return storage_.PageCount(); }
    std::uint64_t TrailingBytes() const override { return storage_.TrailingBytes(); }
    domain::ByteSpan PageBytes(std::uint64_t pageIndex) const override;
    std::uint64_t CopyPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const override {
        return storage_.CopyPages(first, count, out);
    }
    bool ConcurrentCopies() const override { return storage_.ConcurrentCopies(); }

    // Pages copied from the storage so far.
    std::uint64_t PagesCopied() const { return copied_; }

private:
    // Position of `page` in the plan, or the plan's size when it is not there.
    std::size_t FindInPlan(std::uint64_t page) const;

    const domain::IPageStorage& storage_;
    const std::vector<std::uint64_t>* plan_;
    bool planAscending_ = false;
    mutable std::size_t planCursor_ = 0;  // where the last run started in the plan
    mutable PageBuffer run_;
    mutable std::uint64_t runFirst_ = 0;  // page at the start of run_
    mutable std::uint64_t runCount_ = 0;  // pages held in run_
    mutable PageBuffer single_;
    mutable std::uint64_t singlePage_ = ~std::uint64_t{0};
    mutable std::uint64_t copied_ = 0;
};

}  // namespace sdf::infrastructure
