#pragma once

#include <cstdint>

#include "sdf/domain/byte_span.hpp"

namespace sdf::domain {

// Size of every page of a .sdf file; page n occupies file bytes n*4096 ..
// (n+1)*4096 - 1.
inline constexpr std::uint64_t kPageSize = 4096;

// Page access to one database file. PageBytes returns the page already
// decrypted; the view is valid only until the next PageBytes call on the same
// storage, so callers copy what they keep.
class IPageStorage {
public:
    virtual ~IPageStorage() = default;
    virtual std::uint64_t PageCount() const = 0;
    virtual ByteSpan PageBytes(std::uint64_t pageIndex) const = 0;

    // Pages first, first + 1, ... as one view of whole pages, already
    // decrypted: at least page `first` and at most `count` pages (fewer when
    // the storage hands out shorter runs or the file ends). Valid, like a
    // PageBytes view, until the next read. For walks over many consecutive
    // pages; a storage without a cheaper way gives one page at a time.
    virtual ByteSpan PageRun(std::uint64_t first, std::uint64_t count) const {
        (void)count;
        return PageBytes(first);
    }
};

// Password check and page decryption for an encrypted file.
class IPageCipher {
public:
    virtual ~IPageCipher() = default;
    virtual bool VerifyPassword() const = 0;
    // pageBytes is the page as stored (4096 bytes); the result has the same length.
    virtual ByteVector DecryptPage(std::uint64_t pageIndex, ByteSpan pageBytes) const = 0;
    // The same over a 4096-byte buffer, in place.
    virtual void DecryptPageInPlace(std::uint64_t pageIndex, std::uint8_t* page) const {
        const ByteVector plain = DecryptPage(pageIndex, ByteSpan(page, kPageSize));
        for (std::size_t i = 0; i < plain.size() && i < kPageSize; ++i) page[i] = plain[i];
    }
};

}  // namespace sdf::domain
