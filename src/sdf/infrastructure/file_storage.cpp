#include "sdf/infrastructure/file_storage.hpp"

#include <algorithm>
#include <cstring>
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
    // No stream buffer: whole pages and page runs would only be copied
    // through it.
    file_.pubsetbuf(nullptr, 0);
    if (file_.open(path, std::ios::binary | std::ios::in) == nullptr) {
        throw std::runtime_error("cannot open file: " + path);
    }
    const std::streamoff size = file_.pubseekoff(0, std::ios::end, std::ios::in);
    if (size < 0) throw std::runtime_error("cannot determine file size: " + path);
    if (static_cast<std::uint64_t>(size) % kPageSize != 0) {
        throw std::runtime_error("file size is not a multiple of page size, not a valid .sdf: " + path);
    }
    pageCount_ = static_cast<std::uint64_t>(size) / kPageSize;
}

std::uint64_t FileStorage::ReadPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    const auto want = static_cast<std::streamsize>(count * kPageSize);
    std::streamsize got = -1;
    if (file_.pubseekpos(static_cast<std::streamoff>(first * kPageSize), std::ios::in) ==
        static_cast<std::streamoff>(first * kPageSize)) {
        got = file_.sgetn(reinterpret_cast<char*>(out), want);
    }
    if (got < static_cast<std::streamsize>(kPageSize)) {
        throw std::runtime_error("failed to read page " + std::to_string(first));
    }
    return static_cast<std::uint64_t>(got) / kPageSize;
}

ByteSpan FileStorage::PageBytes(std::uint64_t pageIndex) const {
    if (pageIndex >= pageCount_) throw std::out_of_range("page number out of range");
    ReadPages(pageIndex, 1, buffer_.data());
    if (cipher_) cipher_->DecryptPageInPlace(pageIndex, buffer_.data());
    return ByteSpan(buffer_.data(), kPageSize);
}

ByteSpan FileStorage::PageRun(std::uint64_t first, std::uint64_t count) const {
    if (first >= pageCount_) throw std::out_of_range("page number out of range");
    count = std::min({count, kRunPages, pageCount_ - first});
    if (count <= 1) return PageBytes(first);
    run_.resize(kRunPages * kPageSize);
    const std::uint64_t got = ReadPages(first, count, run_.data());
    if (cipher_) {
        for (std::uint64_t i = 0; i < got; ++i) cipher_->DecryptPageInPlace(first + i, run_.data() + i * kPageSize);
    }
    return ByteSpan(run_.data(), got * kPageSize);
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
