#pragma once

// One-shot message digests (FIPS 180-4). The page cipher hashes the password
// with a page's salt to form that page's key: SHA-1 for files of the 3.5
// engine, SHA-256 and SHA-512 for the two AES modes of the 4.0 engine.

#include <array>
#include <cstdint>

#include "sdf/domain/byte_span.hpp"

namespace sdf::infrastructure {

using Sha1Digest = std::array<std::uint8_t, 20>;
using Sha256Digest = std::array<std::uint8_t, 32>;
using Sha512Digest = std::array<std::uint8_t, 64>;

// Digest of the whole message `data` (any length, zero included).
Sha1Digest Sha1(domain::ByteSpan data);
Sha256Digest Sha256(domain::ByteSpan data);
Sha512Digest Sha512(domain::ByteSpan data);

}  // namespace sdf::infrastructure
