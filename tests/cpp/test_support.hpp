#pragma once

// Helpers shared by the C++ unit tests: temporary files and in-memory pages.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/page_storage.hpp"

namespace sdf::testing {

// A file under /tmp removed when the object goes out of scope.
class TempFile {
public:
    explicit TempFile(const std::vector<std::uint8_t>& contents) {
        char name[] = "/tmp/sdfkit-test-XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0) throw std::runtime_error("mkstemp failed");
        close(fd);
        path_ = name;
        std::ofstream out(path_, std::ios::binary);
        out.write(reinterpret_cast<const char*>(contents.data()), static_cast<std::streamsize>(contents.size()));
    }
    ~TempFile() { std::remove(path_.c_str()); }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

// Pages held in memory, for tests that need a storage without a file.
class MemoryStorage final : public domain::IPageStorage {
public:
    explicit MemoryStorage(std::vector<domain::ByteVector> pages) : pages_(std::move(pages)) {}
    std::uint64_t PageCount() const override { return pages_.size(); }
    domain::ByteSpan PageBytes(std::uint64_t pageIndex) const override {
        if (pageIndex >= pages_.size()) throw std::out_of_range("page number out of range");
        ++reads_;
        return domain::ByteSpan(pages_[pageIndex]);
    }
    std::uint64_t Reads() const { return reads_; }
    std::vector<domain::ByteVector>& Pages() { return pages_; }

private:
    std::vector<domain::ByteVector> pages_;
    mutable std::uint64_t reads_ = 0;
};

// The message of the exception f throws, or "<no exception>".
template <typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

inline void PutU32(domain::ByteVector& bytes, std::size_t offset, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline void PutU16(domain::ByteVector& bytes, std::size_t offset, std::uint16_t v) {
    bytes[offset] = static_cast<std::uint8_t>(v);
    bytes[offset + 1] = static_cast<std::uint8_t>(v >> 8);
}

}  // namespace sdf::testing
