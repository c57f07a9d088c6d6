/*
 * Allocates whole pages on a kPageSize boundary with the aligned operator new and zero-fills them.
 * Release frees them with the aligned operator delete, which must be given the same alignment.
 */
#include "sdf/infrastructure/page_buffer.hpp"

#include <cstring>
#include <new>

namespace sdf::infrastructure {

namespace {
constexpr std::align_val_t kAlignment{domain::kPageSize};
}  // namespace

PageBuffer::PageBuffer(std::size_t pages)
    : bytes_(static_cast<std::uint8_t*>(::operator new[](pages * domain::kPageSize, kAlignment))),
      size_(pages * domain::kPageSize) {
    std::memset(bytes_.get(), 0, size_);
}

void PageBuffer::Release::operator()(std::uint8_t* p) const noexcept { ::operator delete[](p, kAlignment); }

}  // namespace sdf::infrastructure
