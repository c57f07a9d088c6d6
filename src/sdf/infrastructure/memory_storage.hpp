#pragma once

#include <cstdint>
#include <memory>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/page_storage.hpp"

namespace sdf::infrastructure {

// Page store over a file image held in memory: the same contract as
// FileStorage (pages by number, decrypted through the cipher when one is
// attached, a returned view valid until the next read), without a file. A
// trailing part of less than a page is not a page and is never handed out.
class MemoryPageStorage final : public domain::IPageStorage {
public:
    explicit MemoryPageStorage(domain::ByteVector image);
    // Verifies the password through the cipher, as FileStorage does; throws
    // InvalidPasswordException "password verification failed" when it fails.
    MemoryPageStorage(domain::ByteVector image, std::shared_ptr<const domain::IPageCipher> cipher);

    MemoryPageStorage(const MemoryPageStorage&) = delete;
    MemoryPageStorage& operator=(const MemoryPageStorage&) = delete;

    std::uint64_t PageCount() const override { return pageCount_; }
    // std::out_of_range "page number out of range" past the last page.
    domain::ByteSpan PageBytes(std::uint64_t pageIndex) const override;
    std::uint64_t CopyPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const override;
    bool ConcurrentCopies() const override { return true; }

private:
    domain::ByteVector image_;
    std::uint64_t pageCount_ = 0;
    std::shared_ptr<const domain::IPageCipher> cipher_;
    mutable domain::ByteVector buffer_;  // decrypted page; used only with a cipher
};

}  // namespace sdf::infrastructure
