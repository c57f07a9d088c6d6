#pragma once

// AES decryption in CBC mode (FIPS 197, NIST SP 800-38A), 128- and 256-bit
// keys, no padding. Encrypted .sdf pages are whole numbers of 16-byte blocks
// deciphered under a zero IV, so nothing else is needed.
//
// Two engines compute the same function: a portable table-driven one and one
// using the AES-NI instructions, chosen when the CPU has them. The choice is
// made per decryptor at construction; tests can force either engine.

#include <array>
#include <cstddef>
#include <cstdint>

#include "sdf/domain/byte_span.hpp"

namespace sdf::infrastructure {

enum class AesEngine {
    kAuto,      // AES-NI when the CPU supports it, else portable
    kPortable,  // table-driven C++, runs anywhere
    kAesNi,     // hardware instructions; falls back to portable when unsupported
};

class AesCbcDecryptor {
public:
    using Block = std::array<std::uint8_t, 16>;

    // key: 16 or 32 bytes, anything else throws std::invalid_argument.
    AesCbcDecryptor(domain::ByteSpan key, const Block& iv, AesEngine engine = AesEngine::kAuto);

    // One block through the inverse cipher, no chaining. in and out may alias.
    void DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const;

    // CBC decryption of `ciphertext` (a multiple of 16 bytes, otherwise
    // std::invalid_argument), starting from the IV given at construction on
    // every call.
    domain::ByteVector Decrypt(domain::ByteSpan ciphertext) const;

    // As Decrypt, writing ciphertext.size() bytes to `out` without allocating.
    // out may be ciphertext.data() itself (in place); partial overlap is not allowed.
    void DecryptInto(domain::ByteSpan ciphertext, std::uint8_t* out) const;

    int Rounds() const { return rounds_; }
    // The engine actually in use (never kAuto).
    AesEngine Engine() const { return engine_; }

    // True when this build and this CPU can run the AES-NI engine.
    static bool AesNiAvailable();

private:
    void DecryptBlocksPortable(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const;

    int rounds_ = 0;
    AesEngine engine_ = AesEngine::kPortable;
    Block iv_{};
    // Decryption round keys, last round first. Portable engine: the FIPS 197
    // "equivalent inverse cipher" schedule as 32-bit words (first byte most
    // significant). AES-NI engine: the same keys as 16-byte blocks in memory
    // order, ready for AESDEC. 15 round keys cover both key sizes.
    alignas(16) std::uint32_t roundKeys_[60] = {};
};

}  // namespace sdf::infrastructure
