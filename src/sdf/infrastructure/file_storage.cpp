#include "sdf/infrastructure/file_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>

#include "sdf/domain/exceptions.hpp"

namespace sdf::infrastructure {

using domain::ByteSpan;
using domain::ByteVector;
using domain::kPageSize;

FileStorage::FileStorage(const std::string& path) : FileStorage(path, Unfinished{}) { Finish(nullptr); }

FileStorage::FileStorage(const std::string& path, std::shared_ptr<const domain::IPageCipher> cipher)
    : FileStorage(path, Unfinished{}) {
    Finish(std::move(cipher));
}

FileStorage::FileStorage(const std::string& path, Unfinished) : path_(path) { OpenFile(path); }

std::unique_ptr<FileStorage> FileStorage::Open(const std::string& path) {
    std::unique_ptr<FileStorage> storage(new FileStorage(path, Unfinished{}));
    storage->ReadFirstPage();
    return storage;
}

void FileStorage::Finish(std::shared_ptr<const domain::IPageCipher> cipher) {
    CheckSize();
    cipher_ = std::move(cipher);
    page0_ = domain::ByteVector();
    if (cipher_ && !cipher_->VerifyPassword()) {
        throw domain::InvalidPasswordException("password verification failed");
    }
}

FileStorage::Descriptor::~Descriptor() {
    if (fd >= 0) ::close(fd);
}

void FileStorage::OpenFile(const std::string& path) {
    file_.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file_.fd < 0) throw std::runtime_error("cannot open file: " + path);
    struct stat info {};
    if (::fstat(file_.fd, &info) != 0 || info.st_size < 0) {
        throw std::runtime_error("cannot determine file size: " + path);
    }
    size_ = static_cast<std::uint64_t>(info.st_size);
}

void FileStorage::ReadFirstPage() {
    page0_.assign(kPageSize, 0);
    std::uint64_t got = 0;
    while (got < kPageSize) {
        const ssize_t n = ::pread(file_.fd, page0_.data() + got, kPageSize - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    if (got < kPageSize) throw std::runtime_error("file is smaller than one page, not a valid .sdf: " + path_);
}

void FileStorage::CheckSize() {
    if (size_ % kPageSize != 0) {
        throw std::runtime_error("file size is not a multiple of page size, not a valid .sdf: " + path_);
    }
    pageCount_ = size_ / kPageSize;
}

std::uint64_t FileStorage::ReadPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    // pread may return less than asked (a signal, a file shrunk meanwhile):
    // go on until every page arrived or the file ends.
    const std::uint64_t want = count * kPageSize;
    std::uint64_t got = 0;
    while (got < want) {
        const ssize_t n = ::pread(file_.fd, out + got, want - got, static_cast<off_t>(first * kPageSize + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    if (got < kPageSize) throw std::runtime_error("failed to read page " + std::to_string(first));
    return got / kPageSize;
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
    if (run_.empty()) run_ = PageBuffer(kRunPages);
    return ByteSpan(run_.data(), CopyPages(first, count, run_.data()) * kPageSize);
}

std::uint64_t FileStorage::CopyPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    if (first >= pageCount_) throw std::out_of_range("page number out of range");
    count = std::clamp<std::uint64_t>(count, 1, pageCount_ - first);
    const std::uint64_t got = ReadPages(first, count, out);
    if (cipher_) {
        for (std::uint64_t i = 0; i < got; ++i) cipher_->DecryptPageInPlace(first + i, out + i * kPageSize);
    }
    return got;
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
