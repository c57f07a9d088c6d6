/*
 * Hex conversion helpers for the crypto tests, so that expected bytes can be written and compared
 * as text.
 */
#pragma once

// Hex helpers for the cryptography and page cipher tests.

#include <cstdint>
#include <stdexcept>
#include <string>

#include "sdf/domain/byte_span.hpp"

namespace sdf::testing {

// Accepts digits in either case. An odd length or any non-hex character throws invalid_argument,
// and an empty string gives an empty vector.
inline domain::ByteVector FromHex(const std::string& hex) {
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        throw std::invalid_argument("bad hex digit");
    };
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
    domain::ByteVector out(hex.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The first digit of each pair is the high nibble: "3c" gives 3 << 4 | 12 = 0x3C.
        out[i] = static_cast<std::uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
    }
    return out;
}

template <typename Bytes>
std::string ToHex(const Bytes& bytes) {
    // Takes any range whose elements convert to uint8_t, such as a ByteVector or a fixed block.
    // Output is always lowercase, so expected strings must be lowercase too.
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0xF]);
    }
    return out;
}

}  // namespace sdf::testing
