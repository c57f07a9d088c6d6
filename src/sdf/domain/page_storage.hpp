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
};

// Password check and page decryption for an encrypted file.
class IPageCipher {
public:
    virtual ~IPageCipher() = default;
    virtual bool VerifyPassword() const = 0;
    // pageBytes is the page as stored (4096 bytes); the result has the same length.
    virtual ByteVector DecryptPage(std::uint64_t pageIndex, ByteSpan pageBytes) const = 0;
};

}  // namespace sdf::domain
