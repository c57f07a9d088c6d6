#pragma once

// Little-endian readers for the fixed-width fields of the file. Every
// multi-byte number in a .sdf file is stored least significant byte first.
// The readers do not check bounds: the caller keeps offset + width within the
// view (bounds are checked once, where a structure is first cut out).

#include <array>
#include <cstdint>
#include <cstring>

#include "sdf/domain/byte_span.hpp"

namespace sdf::infrastructure {

using domain::ByteSpan;

inline std::uint16_t ReadUInt16LE(ByteSpan bytes, std::uint64_t offset) {
    const std::uint8_t* p = bytes.data() + offset;
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t ReadUInt32LE(ByteSpan bytes, std::uint64_t offset) {
    const std::uint8_t* p = bytes.data() + offset;
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline std::int32_t ReadInt32LE(ByteSpan bytes, std::uint64_t offset) {
    return static_cast<std::int32_t>(ReadUInt32LE(bytes, offset));
}

inline std::uint64_t ReadUInt64LE(ByteSpan bytes, std::uint64_t offset) {
    return static_cast<std::uint64_t>(ReadUInt32LE(bytes, offset)) |
           (static_cast<std::uint64_t>(ReadUInt32LE(bytes, offset + 4)) << 32);
}

inline std::int64_t ReadInt64LE(ByteSpan bytes, std::uint64_t offset) {
    return static_cast<std::int64_t>(ReadUInt64LE(bytes, offset));
}

inline double ReadDoubleLE(ByteSpan bytes, std::uint64_t offset) {
    std::uint64_t bits = ReadUInt64LE(bytes, offset);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

inline std::array<std::uint8_t, 16> ReadBytes16(ByteSpan bytes, std::uint64_t offset) {
    std::array<std::uint8_t, 16> out;
    std::memcpy(out.data(), bytes.data() + offset, out.size());
    return out;
}

}  // namespace sdf::infrastructure
