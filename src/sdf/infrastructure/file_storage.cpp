#include "sdf/infrastructure/file_storage.hpp"

#include <algorithm>
#include <stdexcept>

#include "sdf/domain/exceptions.hpp"

namespace sdf::infrastructure {

using domain::ByteSpan;
using domain::ByteVector;
using domain::kPageSize;

FileStorage::FileStorage(const std::string& path) : buffer_(kPageSize, 0) { Open(path); }

FileStorage::FileStorage(const std::string& path, std::shared_ptr<const domain::IPageCipher> cipher)
    : cipher_(std::move(cipher)), buffer_(kPageSize, 0) {
    Open(path);
    if (!cipher_->VerifyPassword()) {
        throw domain::InvalidPasswordException("password verification failed");
    }
}

void FileStorage::Open(const std::string& path) {
    stream_.open(path, std::ios::binary | std::ios::in | std::ios::ate);
    if (!stream_.is_open()) throw std::runtime_error("cannot open file: " + path);
    std::streamoff size = stream_.tellg();
    if (size < 0) throw std::runtime_error("cannot determine file size: " + path);
    if (static_cast<std::uint64_t>(size) % kPageSize != 0) {
        throw std::runtime_error("file size is not a multiple of page size, not a valid .sdf: " + path);
    }
    pageCount_ = static_cast<std::uint64_t>(size) / kPageSize;
}

ByteSpan FileStorage::PageBytes(std::uint64_t pageIndex) const {
    if (pageIndex >= pageCount_) throw std::out_of_range("page number out of range");
    stream_.clear();
    stream_.seekg(static_cast<std::streamoff>(pageIndex * kPageSize), std::ios::beg);
    stream_.read(reinterpret_cast<char*>(buffer_.data()), static_cast<std::streamsize>(kPageSize));
    if (!stream_ || stream_.gcount() != static_cast<std::streamsize>(kPageSize)) {
        stream_.clear();
        throw std::runtime_error("failed to read page " + std::to_string(pageIndex));
    }
    if (cipher_) {
        ByteVector plain = cipher_->DecryptPage(pageIndex, ByteSpan(buffer_));
        std::copy_n(plain.begin(), std::min<std::size_t>(plain.size(), kPageSize), buffer_.begin());
    }
    return ByteSpan(buffer_.data(), kPageSize);
}

ByteVector ReadFirstPageRaw(const std::string& path) {
    std::ifstream in(path, std::ios::binary | std::ios::in);
    if (!in.is_open()) throw std::runtime_error("cannot open file: " + path);
    ByteVector page(kPageSize, 0);
    in.read(reinterpret_cast<char*>(page.data()), static_cast<std::streamsize>(kPageSize));
    if (!in || in.gcount() != static_cast<std::streamsize>(kPageSize)) {
        throw std::runtime_error("file is smaller than one page, not a valid .sdf: " + path);
    }
    return page;
}

}  // namespace sdf::infrastructure
