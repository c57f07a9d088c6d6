#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/infrastructure/page_buffer.hpp"

namespace sdf::infrastructure {

// Page store over one .sdf file, opened read-only. Hands out 4096-byte pages
// by number, decrypted through the page cipher when one is attached. One page
// buffer is reused by every read: a returned view lasts until the next read.
// Runs of consecutive pages (PageRun) are read with one call into a block of
// kRunPages pages, decrypted there in place, and handed out as one view.
class FileStorage final : public domain::IPageStorage {
public:
    static constexpr std::uint64_t kRunPages = 64;

    explicit FileStorage(const std::string& path);
    // Verifies the password through the cipher once the file is open and sized.
    FileStorage(const std::string& path, std::shared_ptr<const domain::IPageCipher> cipher);

    // Opening in two steps, so that the file is opened and page 0 read once:
    // Open opens the file and reads page 0 as stored ("cannot open file: ",
    // "file is smaller than one page, not a valid .sdf: "); the caller reads
    // the header from FirstPageRaw and makes its cipher; Finish then checks
    // the size (at least one page) and, with a cipher, the password. No page
    // is handed out before Finish.
    static std::unique_ptr<FileStorage> Open(const std::string& path);
    const domain::ByteVector& FirstPageRaw() const { return page0_; }
    void Finish(std::shared_ptr<const domain::IPageCipher> cipher);

    FileStorage(const FileStorage&) = delete;
    FileStorage& operator=(const FileStorage&) = delete;

    // The whole pages of the file. A file whose size is no multiple of the
    // page size ends in a part of a page, which is not handed out:
    // TrailingBytes gives its length (0 for a file of whole pages).
    std::uint64_t PageCount() const override { return pageCount_; }
    std::uint64_t TrailingBytes() const override { return size_ - pageCount_ * domain::kPageSize; }
    domain::ByteSpan PageBytes(std::uint64_t pageIndex) const override;
    // At most kRunPages pages.
    domain::ByteSpan PageRun(std::uint64_t first, std::uint64_t count) const override;
    // pread and the cipher share nothing between calls.
    std::uint64_t CopyPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const override;
    bool ConcurrentCopies() const override { return true; }

    // Closed by its own destructor, so a constructor that throws after the
    // file opened (a wrong password, say) does not leak it.
    struct Descriptor {
        int fd = -1;
        Descriptor() = default;
        Descriptor(const Descriptor&) = delete;
        Descriptor& operator=(const Descriptor&) = delete;
        ~Descriptor();
    };

private:
    struct Unfinished {};
    FileStorage(const std::string& path, Unfinished);
    void OpenFile(const std::string& path);
    void ReadFirstPage();
    void CheckSize();
    // Reads up to `count` pages from `first` into `out`; returns how many
    // whole pages arrived, throwing when not even the first one did.
    std::uint64_t ReadPages(std::uint64_t first, std::uint64_t count, std::uint8_t* out) const;
    // Between page runs: the calling thread's interruption check (see
    // domain/interruption.hpp). Threads without one, reading for the same
    // walk, stop once a thread with one was interrupted.
    void CheckInterruption() const;

    // Read with pread, unbuffered: pages go straight from the file into the
    // page-aligned buffers below, one system call per page or run.
    Descriptor file_;
    std::string path_;
    std::uint64_t size_ = 0;
    domain::ByteVector page0_;  // page 0 as stored, kept until Finish
    std::uint64_t pageCount_ = 0;
    std::shared_ptr<const domain::IPageCipher> cipher_;
    mutable PageBuffer buffer_{1};  // the page of PageBytes
    mutable PageBuffer run_;        // the pages of PageRun, allocated on first use
    mutable std::atomic<bool> interrupted_{false};
};

// Page 0 exactly as stored (never decrypted), read through a descriptor of its own.
domain::ByteVector ReadFirstPageRaw(const std::string& path);

}  // namespace sdf::infrastructure
