#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "sdf/domain/page_storage.hpp"

namespace sdf::infrastructure {

// A block of whole pages whose first byte sits on a page boundary. Reads
// from the file land here: the kernel copies from its page cache, which is
// page-aligned, and on some CPUs (AMD Zen among them) that copy runs about
// five times slower when the destination lies a few bytes past the source's
// alignment, as an ordinary heap block does.
class PageBuffer {
public:
    PageBuffer() = default;
    explicit PageBuffer(std::size_t pages);

    std::uint8_t* data() const noexcept { return bytes_.get(); }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }

private:
    struct Release {
        void operator()(std::uint8_t* p) const noexcept;
    };
    std::unique_ptr<std::uint8_t[], Release> bytes_;
    std::size_t size_ = 0;
};

}  // namespace sdf::infrastructure
