#pragma once

#include <cstdint>

namespace sdf::domain {

// The 32-bit value stored at offset 184 of page 0. Values without a name are
// carried unchanged.
enum class EncryptionMode : std::uint32_t {
    NONE = 0,
    RC4_SHA1 = 1,
    AES128_SHA1 = 2,
    AES128_SHA256 = 3,
    AES256_SHA512 = 4,
};

}  // namespace sdf::domain
