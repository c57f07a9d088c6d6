/*
 * Serves the pages of a file image held in memory, decrypting each page through the cipher when
 * one is given. Without a cipher, PageBytes returns a view straight into the image. With a cipher,
 * it returns a view of one shared buffer, which the next PageBytes call overwrites. CopyPages
 * writes into the caller's memory and never touches that shared buffer.
 */
#include "sdf/infrastructure/memory_storage.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "sdf/domain/exceptions.hpp"

namespace sdf::infrastructure {

using domain::ByteSpan;
using domain::kPageSize;

MemoryPageStorage::MemoryPageStorage(domain::ByteVector image)
    : image_(std::move(image)), pageCount_(image_.size() / kPageSize) {}

MemoryPageStorage::MemoryPageStorage(domain::ByteVector image, std::shared_ptr<const domain::IPageCipher> cipher)
    : image_(std::move(image)), pageCount_(image_.size() / kPageSize), cipher_(std::move(cipher)) {
    buffer_.assign(kPageSize, 0);
    if (!cipher_->VerifyPassword()) throw domain::InvalidPasswordException("password verification failed");
}

ByteSpan MemoryPageStorage::PageBytes(std::uint64_t pageIndex) const {
    if (pageIndex >= pageCount_) throw std::out_of_range("page number out of range");
    const ByteSpan stored(image_.data() + pageIndex * kPageSize, kPageSize);
    if (!cipher_) return stored;
    const domain::ByteVector plain = cipher_->DecryptPage(pageIndex, stored);
    // At most kPageSize bytes of the decrypted page are kept.
    std::copy_n(plain.begin(), std::min<std::size_t>(plain.size(), kPageSize), buffer_.begin());
    return ByteSpan(buffer_.data(), kPageSize);
}

std::uint64_t MemoryPageStorage::CopyPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    if (first >= pageCount_) throw std::out_of_range("page number out of range");
    // The count is raised to at least 1 and cut at the last page. Asking for 5 pages starting at
    // the second-last page copies 2, and the number copied is returned.
    count = std::clamp<std::uint64_t>(count, 1, pageCount_ - first);
    std::copy_n(image_.data() + first * kPageSize, count * kPageSize, out);
    if (cipher_) {
        for (std::uint64_t i = 0; i < count; ++i) cipher_->DecryptPageInPlace(first + i, out + i * kPageSize);
    }
    return count;
}

}  // namespace sdf::infrastructure
