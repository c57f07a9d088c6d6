#pragma once

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/page_storage.hpp"

namespace sdf::infrastructure {

// Page store over one .sdf file, opened read-only. Hands out 4096-byte pages
// by number, decrypted through the page cipher when one is attached. One page
// buffer is reused by every read: a returned view lasts until the next read.
class FileStorage final : public domain::IPageStorage {
public:
    explicit FileStorage(const std::string& path);
    // Verifies the password through the cipher once the file is open and sized.
    FileStorage(const std::string& path, std::shared_ptr<const domain::IPageCipher> cipher);

    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    std::uint64_t PageCount() const override { return pageCount_; }
    domain::ByteSpan PageBytes(std::uint64_t pageIndex) const override;

private:
    void Open(const std::string& path);

    mutable std::ifstream stream_;
    std::uint64_t pageCount_ = 0;
    std::shared_ptr<const domain::IPageCipher> cipher_;
    mutable domain::ByteVector buffer_;
};

// Page 0 exactly as stored (never decrypted), read through a stream of its own.
domain::ByteVector ReadFirstPageRaw(const std::string& path);

}  // namespace sdf::infrastructure
