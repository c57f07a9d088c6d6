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

    // Bytes after the last whole page: a file cut part-way through a page
    // ends in a part of one, which is never handed out as a page. 0 for a
    // storage of whole pages.
    virtual std::uint64_t TrailingBytes() const { return 0; }

    // Pages first, first + 1, ... as one view of whole pages, already
    // decrypted: at least page `first` and at most `count` pages (fewer when
    // the storage hands out shorter runs or the file ends). Valid, like a
    // PageBytes view, until the next read. For walks over many consecutive
    // pages; a storage without a cheaper way gives one page at a time.
    virtual ByteSpan PageRun(std::uint64_t first, std::uint64_t count) const {
        (void)count;
        return PageBytes(first);
    }

    // Copies pages first, first + 1, ... (at least page `first`, at most
    // `count`, already decrypted) into `out`, which has room for `count`
    // pages, and returns how many it copied; fails as PageBytes does. It
    // leaves the views of PageBytes and PageRun alone.
    virtual std::uint64_t CopyPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
        (void)count;
        const ByteSpan page = PageBytes(first);
        for (std::size_t i = 0; i < kPageSize; ++i) out[i] = page[i];
        return 1;
    }

    // True when CopyPages may run on several threads at once (and beside
    // nothing else on this storage), so that a walk over the whole file can
    // split it.
    virtual bool ConcurrentCopies() const { return false; }
};

// Password check and page decryption for an encrypted file. Its calls do not
// change it: a storage may decrypt pages on several threads at once.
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
