/*
 * Reads a .sdf file page by page with pread, and decrypts each page in place when a cipher is
 * attached. Both the one-step constructors and Open followed by Finish end in Finish, which fixes
 * the page count and checks the password. Single pages land in a one-page buffer and runs in a
 * kRunPages buffer, so a returned view lasts only until the next read into the same buffer.
 */
#include "sdf/infrastructure/file_storage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sdf/domain/exceptions.hpp"
#include "sdf/domain/interruption.hpp"
#include "sdf/infrastructure/regular_file.hpp"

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

// Page 0 is dropped here. If a check throws after the file opened, file_ closes the descriptor.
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
    file_.fd = OpenRegularFile(path);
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
        // A read interrupted by a signal is retried. Any other failure or the end of the file
        // stops the loop, and the size check below then throws.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::uint64_t>(n);
    }
    if (got < kPageSize) throw std::runtime_error("file is smaller than one page, not a valid .sdf: " + path_);
}

void FileStorage::CheckSize() {
    // A copy cut off part-way ends inside a page: its whole pages are read,
    // and the bytes past the last one are left for the reader to report. An
    // empty file has no pages; one holding a part of a page only is none.
    if (size_ > 0 && size_ < kPageSize) throw std::runtime_error("file is smaller than one page, not a valid .sdf: " + path_);
    // Whole pages only: a 10000-byte file gives 2 pages and 1808 trailing bytes.
    pageCount_ = size_ / kPageSize;
}

void FileStorage::CheckInterruption() const {
    bool checked = false;
    try {
        // A check that throws sets interrupted_ for every thread reading through this storage. A
        // call whose check returns true clears the flag, and one whose check returns false throws
        // while the flag is set.
        checked = domain::CheckForInterruption();
    } catch (...) {
        interrupted_.store(true, std::memory_order_relaxed);
        throw;
    }
    if (checked) {
        interrupted_.store(false, std::memory_order_relaxed);
    } else if (interrupted_.load(std::memory_order_relaxed)) {
        throw std::runtime_error("reading was interrupted");
    }
}

std::uint64_t FileStorage::ReadPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    CheckInterruption();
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
    // Only a missing first page throws. A short read later keeps the whole pages that arrived, so
    // asking for 3 pages and getting 2.5 returns 2.
    if (got < kPageSize) throw std::runtime_error("failed to read page " + std::to_string(first));
    return got / kPageSize;
}

ByteSpan FileStorage::PageBytes(std::uint64_t pageIndex) const {
    if (pageIndex >= pageCount_) throw std::out_of_range("page number out of range");
    // Overwrites buffer_, so a span returned by an earlier call now shows this page.
    ReadPages(pageIndex, 1, buffer_.data());
    if (cipher_) cipher_->DecryptPageInPlace(pageIndex, buffer_.data());
    return ByteSpan(buffer_.data(), kPageSize);
}

ByteSpan FileStorage::PageRun(std::uint64_t first, std::uint64_t count) const {
    if (first >= pageCount_) throw std::out_of_range("page number out of range");
    // For example, with 100 pages, first 90 and count 64 reads 10 pages.
    count = std::min({count, kRunPages, pageCount_ - first});
    // Zero or one page goes through the one-page buffer, not the run buffer.
    if (count <= 1) return PageBytes(first);
    if (run_.empty()) run_ = PageBuffer(kRunPages);
    return ByteSpan(run_.data(), CopyPages(first, count, run_.data()) * kPageSize);
}

std::uint64_t FileStorage::CopyPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const {
    if (first >= pageCount_) throw std::out_of_range("page number out of range");
    // A count of 0 is raised to 1, so at least one page is read.
    count = std::clamp<std::uint64_t>(count, 1, pageCount_ - first);
    const std::uint64_t got = ReadPages(first, count, out);
    if (cipher_) {
        // Only the pages that arrived are decrypted, each with its absolute page index.
        for (std::uint64_t i = 0; i < got; ++i) cipher_->DecryptPageInPlace(first + i, out + i * kPageSize);
    }
    return got;
}

// Uses a descriptor of its own, closed on return or throw, and requires exactly one full page.
ByteVector ReadFirstPageRaw(const std::string& path) {
    FileStorage::Descriptor file;
    file.fd = OpenRegularFile(path);
    ByteVector page(kPageSize, 0);
    std::size_t got = 0;
    while (got < kPageSize) {
        const ssize_t n = ::pread(file.fd, page.data() + got, kPageSize - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got != kPageSize) throw std::runtime_error("file is smaller than one page, not a valid .sdf: " + path);
    return page;
}

}  // namespace sdf::infrastructure
