#pragma once

// Large values (ntext, image): the pointer a row holds for them and the pages
// that hold their bytes.
//
// LOB POINTER (the bytes of an ntext or image cell)
//
//   offset  width  meaning
//   0       4      total length L of the value in bytes
//   4       4      unused
//   8       ...    payload: the value itself (L <= 248), or a packed
//                  page-id list: one id per chunk (L <= 379440), or one id
//                  naming an index page that lists the chunk ids (larger L)
//
// A cell shorter than 8 bytes holds no pointer and stands for an empty value.
//
// A value stored on pages is cut into chunks of 4080 bytes; chunk i holds
// bytes i*4080 .. min(L, (i+1)*4080) - 1.
//
// PACKED PAGE-ID LIST: u64 words, three 20-bit logical page ids each, at bit
// positions 0, 20 and 40 (bits 60-63 unused). Id k lies in word k/3. The id
// 0xFFFFF ends the list. A pointer holds up to 93 ids (31 words).
//
// LOB INDEX PAGE (type 0x90): a packed list of up to 1527 ids from byte 16.
// LOB DATA PAGE: the chunk's bytes from byte 16 (at most 4080 of them).

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/lazy_lob.hpp"
#include "sdf/domain/page_storage.hpp"
#include "sdf/parsing/page_directory.hpp"

namespace sdf::parsing {

namespace lob {
inline constexpr std::uint64_t kPointerHeaderSize = 8;
inline constexpr std::uint64_t kMaxInlineLength = 248;
inline constexpr std::uint64_t kChunkSize = 4080;
inline constexpr std::uint64_t kMaxDirectIds = 93;
inline constexpr std::uint64_t kMaxDirectLength = kMaxDirectIds * kChunkSize;  // 379440
inline constexpr std::uint64_t kMaxIndexIds = 1527;
inline constexpr std::uint64_t kMaxChainLength = kMaxIndexIds * kChunkSize;  // 6230160
inline constexpr std::uint64_t kPageDataOffset = 16;
inline constexpr std::uint32_t kEndOfList = 0xFFFFF;
}  // namespace lob

class ILobChainRegistry {
public:
    virtual ~ILobChainRegistry() = default;
    // payload: the pointer without its first 8 bytes; totalLength: its L.
    virtual std::shared_ptr<const domain::ILazyLobSource> ResolveLob(domain::ByteSpan payload,
                                                                     std::uint64_t totalLength) = 0;
};

// Resolves LOB pointers to byte sources. Logical page ids are looked up in the
// page directory, which already holds the file's lid -> page map.
class LobChainRegistry final : public ILobChainRegistry {
public:
    // A value held in memory: the inline form, and the fallback for a pointer
    // whose page list cannot be resolved.
    class InlineLobSource final : public domain::ILazyLobSource {
    public:
        explicit InlineLobSource(domain::ByteVector bytes) : bytes_(std::move(bytes)), storedLength_(bytes_.size()) {}
        // A value the pointer says is `storedLength` bytes long; `unresolved`:
        // the fallback, the pointer's payload standing for a value whose pages
        // could not be found.
        InlineLobSource(domain::ByteVector bytes, std::uint64_t storedLength, bool unresolved)
            : bytes_(std::move(bytes)), unresolved_(unresolved), storedLength_(storedLength) {}
        std::uint64_t TotalLength() const override { return bytes_.size(); }
        std::uint64_t ChunkCount() const override { return bytes_.empty() ? 0 : 1; }
        domain::ByteVector ReadChunk(std::uint64_t index) const override;
        bool Unresolved() const override { return unresolved_; }
        std::uint64_t StoredLength() const override { return storedLength_; }

    private:
        domain::ByteVector bytes_;
        bool unresolved_ = false;
        std::uint64_t storedLength_ = 0;
    };

    // A value on pages, one physical page per chunk; chunks are read on demand.
    class ChainLobSource final : public domain::ILazyLobSource {
    public:
        ChainLobSource(const domain::IPageStorage* storage, std::vector<std::uint64_t> pages, std::uint64_t length)
            : storage_(storage), pages_(std::move(pages)), length_(length) {}
        std::uint64_t TotalLength() const override { return length_; }
        std::uint64_t ChunkCount() const override { return pages_.size(); }
        domain::ByteVector ReadChunk(std::uint64_t index) const override;

        const std::vector<std::uint64_t>& Pages() const { return pages_; }

    private:
        const domain::IPageStorage* storage_;
        std::vector<std::uint64_t> pages_;
        std::uint64_t length_;
    };

    // The storage must outlive the registry and every source it hands out.
    LobChainRegistry(const domain::IPageStorage& storage, std::shared_ptr<const PageDirectory> directory);

    std::shared_ptr<const domain::ILazyLobSource> ResolveLob(domain::ByteSpan payload,
                                                             std::uint64_t totalLength) override;

    std::optional<std::uint64_t> PhysicalPageOf(std::uint32_t id) const;

    // Up to maxCount ids of the packed list starting at data[byteOffset];
    // stops at the terminator or where the next word would leave data.
    static std::vector<std::uint32_t> ReadPackedSlots(domain::ByteSpan data, std::uint64_t byteOffset,
                                                      std::uint64_t maxCount);

private:
    const domain::IPageStorage& storage_;
    std::shared_ptr<const PageDirectory> directory_;
};

}  // namespace sdf::parsing
