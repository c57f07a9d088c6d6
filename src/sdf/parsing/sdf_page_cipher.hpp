#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/encryption_mode.hpp"
#include "sdf/domain/page_storage.hpp"

namespace sdf::parsing {

// Page cipher of an encrypted .sdf file.
//
// Stored layout of an encrypted file (offsets within a 4096-byte page):
//
//   page 0     76..171   password check block: AES-CBC of the password check
//                        plaintext under the page-0 key
//   page 0     184..187  encryption mode, u32, in clear
//   page 0     188..191  page-0 key salt, in clear
//   page n>0   0..3      the page's key salt, in clear
//   page n>0   4..7      u32 whose bits 20-23 (the high nibble of the page
//                        type byte) tell whether the page is enciphered: > 2
//   page n>0   16..4095  AES-CBC ciphertext of the page's bytes 16..4095
//
// Everything else is stored in clear. Every decryption uses a zero IV and no
// padding. A page's key is derived from the password's 16-bit form and the
// page's salt:
//
//   mode 2  h = SHA-1(form || salt); key = first 16 bytes of SHA-1 of the
//           64-byte block (h, zero-filled) XOR 0x36          (AES-128)
//   mode 3  first 16 bytes of SHA-256(form || salt)          (AES-128)
//   mode 4  first 32 bytes of SHA-512(form || salt)          (AES-256)
//
// The password check plaintext is the 16-bit form followed by zeros, 96 bytes.
//
// The 16-bit form is normally each UTF-8 byte b of the password widened to
// the unit (b, 0). Files written by the engine itself hold the password as
// UTF-16LE; the two agree only for ASCII, so when the widened form fails the
// check and the UTF-16LE form passes it, the UTF-16LE form is used for every
// key.
class SdfPageCipher final : public domain::IPageCipher {
public:
    // Longest password accepted, in UTF-16 code units (bytes when the
    // password is not valid UTF-8).
    static constexpr std::size_t kMaxPasswordLength = 40;

    // page0: page 0 as stored, 4096 bytes. Throws std::invalid_argument for an
    // over-long password (checked first) and UnsupportedEncryptionModeException
    // for any mode other than 2, 3 and 4.
    SdfPageCipher(domain::ByteSpan page0, std::string password);

    // The encryption mode field: u32 at page-0 offset 184, stored in clear.
    static domain::EncryptionMode ReadMode(domain::ByteSpan page0);

    domain::EncryptionMode Mode() const { return mode_; }

    // The 16-bit password form the keys are derived from (see above).
    const domain::ByteVector& PasswordForm() const { return form_; }

    // Digest of (16-bit form || salt): SHA-1 in mode 2, SHA-256 in mode 3,
    // SHA-512 in mode 4.
    domain::ByteVector HashPasswordWith(domain::ByteSpan salt) const;

    // The AES key for `salt`: 16 bytes in modes 2 and 3, 32 bytes in mode 4.
    domain::ByteVector DeriveKey(domain::ByteSpan salt) const;

    bool VerifyPassword() const override;

    // Page 0 with bytes 76..171 replaced by the decrypted check block (the
    // block and salt kept at construction are used, not those of `page`).
    domain::ByteVector DecryptPage0(domain::ByteSpan page) const;

    // The plaintext of a stored page (4096 bytes, otherwise
    // std::invalid_argument). Pages whose type nibble is 2 or less come back
    // unchanged.
    domain::ByteVector DecryptPage(std::uint64_t pageIndex, domain::ByteSpan pageBytes) const override;

    // As DecryptPage, in place over a 4096-byte buffer, without allocating.
    void DecryptPageInPlace(std::uint64_t pageIndex, std::uint8_t* page) const override;

private:
    static constexpr std::size_t kCheckBlockSize = 96;
    using Key = std::array<std::uint8_t, 32>;

    // Writes the key for (form, salt) to `key`; returns its length.
    std::size_t DeriveKeyInto(const domain::ByteVector& form, domain::ByteSpan salt, Key& key) const;
    bool CheckBlockMatches(const domain::ByteVector& form) const;

    domain::EncryptionMode mode_ = domain::EncryptionMode::NONE;
    std::string password_;
    domain::ByteVector form_;
    std::array<std::uint8_t, kCheckBlockSize> checkBlock_{};
    std::array<std::uint8_t, 4> salt0_{};
};

}  // namespace sdf::parsing
