#include "sdf/parsing/sdf_page_cipher.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sdf/domain/exceptions.hpp"
#include "sdf/infrastructure/aes_cbc.hpp"
#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/infrastructure/sha.hpp"

namespace sdf::parsing {

using domain::ByteSpan;
using domain::ByteVector;
using domain::EncryptionMode;
using domain::kPageSize;

namespace {

constexpr std::size_t kCheckBlockOffset = 76;
constexpr std::size_t kModeOffset = 184;
constexpr std::size_t kSaltOffset = 188;
constexpr std::size_t kPageHeaderSize = 16;  // bytes 0..15 of a page are never enciphered

const infrastructure::AesCbcDecryptor::Block kZeroIv{};

// Each byte b of the password becomes the 16-bit unit (b, 0).
ByteVector WidenBytes(const std::string& password) {
    ByteVector form;
    form.reserve(2 * password.size());
    for (char c : password) {
        form.push_back(static_cast<std::uint8_t>(c));
        form.push_back(0);
    }
    return form;
}

// UTF-16LE of a UTF-8 string (astral characters as surrogate pairs). Returns
// false, leaving `out` unspecified, when the input is not well-formed UTF-8:
// truncated or stray continuation bytes, overlong forms, encoded surrogates,
// values above U+10FFFF.
bool Utf8ToUtf16Le(const std::string& text, ByteVector& out) {
    out.clear();
    auto put = [&out](std::uint32_t unit) {
        out.push_back(static_cast<std::uint8_t>(unit));
        out.push_back(static_cast<std::uint8_t>(unit >> 8));
    };
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        std::uint8_t lead = p[i];
        std::size_t extra = 0;
        std::uint32_t cp = lead;
        std::uint32_t minimum = 0;  // smallest value allowed for this length (no overlong forms)
        if (lead >= 0x80) {
            if ((lead & 0xE0) == 0xC0) {
                extra = 1;
                cp = lead & 0x1F;
                minimum = 0x80;
            } else if ((lead & 0xF0) == 0xE0) {
                extra = 2;
                cp = lead & 0x0F;
                minimum = 0x800;
            } else if ((lead & 0xF8) == 0xF0) {
                extra = 3;
                cp = lead & 0x07;
                minimum = 0x10000;
            } else {
                return false;
            }
        }
        if (n - i - 1 < extra) return false;
        for (std::size_t k = 1; k <= extra; ++k) {
            std::uint8_t c = p[i + k];
            if ((c & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (c & 0x3F);
        }
        if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put(0xD800 | (cp >> 10));
            put(0xDC00 | (cp & 0x3FF));
        } else {
            put(cp);
        }
        i += 1 + extra;
    }
    return true;
}

// Digest of (a || b) for the mode: SHA-1, SHA-256 or SHA-512. Returns the
// digest length. Key inputs are short (a 16-bit password form of at most 240
// bytes and a 4-byte salt), so they are joined on the stack.
std::size_t DigestInto(EncryptionMode mode, ByteSpan a, ByteSpan b, std::uint8_t* out) {
    std::uint8_t stack[256];
    ByteVector heap;
    std::uint8_t* joined = stack;
    if (a.size() + b.size() > sizeof stack) {
        heap.resize(a.size() + b.size());
        joined = heap.data();
    }
    if (!a.empty()) std::memcpy(joined, a.data(), a.size());
    if (!b.empty()) std::memcpy(joined + a.size(), b.data(), b.size());
    ByteSpan message(joined, a.size() + b.size());
    switch (mode) {
        case EncryptionMode::AES128_SHA1: {
            auto d = infrastructure::Sha1(message);
            std::memcpy(out, d.data(), d.size());
            return d.size();
        }
        case EncryptionMode::AES128_SHA256: {
            auto d = infrastructure::Sha256(message);
            std::memcpy(out, d.data(), d.size());
            return d.size();
        }
        default: {
            auto d = infrastructure::Sha512(message);
            std::memcpy(out, d.data(), d.size());
            return d.size();
        }
    }
}

}  // namespace

EncryptionMode SdfPageCipher::ReadMode(ByteSpan page0) {
    return static_cast<EncryptionMode>(infrastructure::ReadUInt32LE(page0, kModeOffset));
}

SdfPageCipher::SdfPageCipher(ByteSpan page0, std::string password) : password_(std::move(password)) {
    // The limit counts UTF-16 code units, the unit the engine stores
    // passwords in; a password that is not UTF-8 counts its bytes.
    ByteVector utf16;
    const bool isUtf8 = Utf8ToUtf16Le(password_, utf16);
    const std::size_t length = isUtf8 ? utf16.size() / 2 : password_.size();
    if (length > kMaxPasswordLength) {
        throw domain::InvalidPasswordException("password exceeds maximum supported length");
    }
    if (page0.size() < kPageSize) throw std::invalid_argument("page 0 must be 4096 bytes");

    mode_ = ReadMode(page0);
    if (mode_ != EncryptionMode::AES128_SHA1 && mode_ != EncryptionMode::AES128_SHA256 &&
        mode_ != EncryptionMode::AES256_SHA512) {
        throw domain::UnsupportedEncryptionModeException(mode_);
    }

    form_ = WidenBytes(password_);
    std::memcpy(checkBlock_.data(), page0.data() + kCheckBlockOffset, checkBlock_.size());
    std::memcpy(salt0_.data(), page0.data() + kSaltOffset, salt0_.size());

    // The widened form comes first; the UTF-16LE form differs from it only
    // for non-ASCII passwords and is taken only when it alone opens the file.
    if (isUtf8 && utf16 != form_ && !CheckBlockMatches(form_) && CheckBlockMatches(utf16)) {
        form_ = std::move(utf16);
    }
}

std::size_t SdfPageCipher::DeriveKeyInto(const ByteVector& form, ByteSpan salt, Key& key) const {
    std::uint8_t digest[64];
    DigestInto(mode_, ByteSpan(form), salt, digest);
    switch (mode_) {
        case EncryptionMode::AES128_SHA1: {
            // CryptoAPI-style key derivation: the key is SHA-1(b1) || SHA-1(b2)
            // with b1, b2 the 20-byte digest zero-filled to 64 bytes and XORed
            // with 0x36 and 0x5C. A 16-byte key ends inside SHA-1(b1).
            std::uint8_t b1[64];
            for (std::size_t i = 0; i < sizeof b1; ++i) {
                b1[i] = static_cast<std::uint8_t>((i < 20 ? digest[i] : 0) ^ 0x36);
            }
            auto d = infrastructure::Sha1(ByteSpan(b1, sizeof b1));
            std::memcpy(key.data(), d.data(), 16);
            return 16;
        }
        case EncryptionMode::AES128_SHA256:
            std::memcpy(key.data(), digest, 16);
            return 16;
        default:
            std::memcpy(key.data(), digest, 32);
            return 32;
    }
}

ByteVector SdfPageCipher::HashPasswordWith(ByteSpan salt) const {
    std::uint8_t digest[64];
    std::size_t size = DigestInto(mode_, ByteSpan(form_), salt, digest);
    return ByteVector(digest, digest + size);
}

ByteVector SdfPageCipher::DeriveKey(ByteSpan salt) const {
    Key key;
    std::size_t size = DeriveKeyInto(form_, salt, key);
    return ByteVector(key.data(), key.data() + size);
}

bool SdfPageCipher::CheckBlockMatches(const ByteVector& form) const {
    Key key;
    std::size_t keySize = DeriveKeyInto(form, ByteSpan(salt0_.data(), salt0_.size()), key);
    infrastructure::AesCbcDecryptor aes(ByteSpan(key.data(), keySize), kZeroIv);
    std::uint8_t plain[kCheckBlockSize];
    aes.DecryptInto(ByteSpan(checkBlock_.data(), checkBlock_.size()), plain);

    // Expected: the form, cut or zero-filled to 96 bytes.
    std::uint8_t expected[kCheckBlockSize] = {};
    if (!form.empty()) std::memcpy(expected, form.data(), std::min(form.size(), kCheckBlockSize));
    return std::memcmp(plain, expected, kCheckBlockSize) == 0;
}

bool SdfPageCipher::VerifyPassword() const { return CheckBlockMatches(form_); }

void SdfPageCipher::DecryptPageInPlace(std::uint64_t pageIndex, std::uint8_t* page) const {
    Key key;
    if (pageIndex == 0) {
        std::size_t keySize = DeriveKeyInto(form_, ByteSpan(salt0_.data(), salt0_.size()), key);
        infrastructure::AesCbcDecryptor aes(ByteSpan(key.data(), keySize), kZeroIv);
        aes.DecryptInto(ByteSpan(checkBlock_.data(), checkBlock_.size()), page + kCheckBlockOffset);
        return;
    }
    // u32@4: bits 0-19 logical page id, bits 16-23 page type; its high
    // nibble (bits 20-23) is 0, 1 or 2 for pages stored in clear.
    const std::uint32_t typeNibble = (infrastructure::ReadUInt32LE(ByteSpan(page, kPageSize), 4) >> 20) & 0xF;
    if (typeNibble <= 2) return;
    std::size_t keySize = DeriveKeyInto(form_, ByteSpan(page, 4), key);
    infrastructure::AesCbcDecryptor aes(ByteSpan(key.data(), keySize), kZeroIv);
    aes.DecryptInto(ByteSpan(page + kPageHeaderSize, kPageSize - kPageHeaderSize), page + kPageHeaderSize);
}

ByteVector SdfPageCipher::DecryptPage0(ByteSpan page) const {
    if (page.size() != kPageSize) throw std::invalid_argument("page must be 4096 bytes");
    ByteVector out = page.ToVector();
    DecryptPageInPlace(0, out.data());
    return out;
}

ByteVector SdfPageCipher::DecryptPage(std::uint64_t pageIndex, ByteSpan pageBytes) const {
    if (pageBytes.size() != kPageSize) throw std::invalid_argument("page must be 4096 bytes");
    ByteVector out = pageBytes.ToVector();
    DecryptPageInPlace(pageIndex, out.data());
    return out;
}

}  // namespace sdf::parsing
