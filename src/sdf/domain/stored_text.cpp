#include "sdf/domain/stored_text.hpp"

#include <cstdint>
#include <cstring>

namespace sdf::domain {

namespace {

// Text is stored either one byte per character (code points U+0000..U+00FF)
// or as UTF-16LE code units. Both decoders first measure the exact UTF-8
// length, size the result once, and then write it through a raw pointer;
// text that is all ASCII (the common case) takes a plain copy loop.

inline std::uint32_t UnitAt(const std::uint8_t* p, std::size_t i) {
    return static_cast<std::uint32_t>(p[2 * i]) | static_cast<std::uint32_t>(p[2 * i + 1]) << 8;
}

inline bool IsHighSurrogate(std::uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool IsLowSurrogate(std::uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void DecodeOneByte(const std::uint8_t* p, std::size_t n, std::string& out) {
    std::size_t high = 0;
    for (std::size_t i = 0; i < n; ++i) high += p[i] >> 7;
    if (high == 0) {
        out.assign(reinterpret_cast<const char*>(p), n);
        return;
    }
    out.resize(n + high);
    char* w = &out[0];
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            *w++ = static_cast<char>(b);
        } else {
            *w++ = static_cast<char>(0xC0 | (b >> 6));
            *w++ = static_cast<char>(0x80 | (b & 0x3F));
        }
    }
}

// UTF-8 length of the units [0, units): a valid surrogate pair counts four
// bytes; any other unit, lone surrogates included, counts by its own value.
std::size_t Utf8LengthOfUtf16(const std::uint8_t* p, std::size_t units) {
    std::size_t length = 0;
    for (std::size_t i = 0; i < units; ++i) {
        const std::uint32_t u = UnitAt(p, i);
        if (u < 0x80) {
            length += 1;
        } else if (u < 0x800) {
            length += 2;
        } else if (IsHighSurrogate(u) && i + 1 < units && IsLowSurrogate(UnitAt(p, i + 1))) {
            length += 4;
            ++i;
        } else {
            length += 3;
        }
    }
    return length;
}

void DecodeUtf16(const std::uint8_t* p, std::size_t units, std::string& out) {
    const std::size_t length = Utf8LengthOfUtf16(p, units);
    out.resize(length);
    if (length == 0) return;
    char* w = &out[0];
    if (length == units) {
        // Every unit is below 0x80: the low bytes are the text.
        for (std::size_t i = 0; i < units; ++i) w[i] = static_cast<char>(p[2 * i]);
        return;
    }
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t cp = UnitAt(p, i);
        if (cp < 0x80) {
            *w++ = static_cast<char>(cp);
            continue;
        }
        if (cp < 0x800) {
            *w++ = static_cast<char>(0xC0 | (cp >> 6));
            *w++ = static_cast<char>(0x80 | (cp & 0x3F));
            continue;
        }
        if (IsHighSurrogate(cp) && i + 1 < units) {
            const std::uint32_t next = UnitAt(p, i + 1);
            if (IsLowSurrogate(next)) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (next - 0xDC00);
                ++i;
                *w++ = static_cast<char>(0xF0 | (cp >> 18));
                *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
                *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
                *w++ = static_cast<char>(0x80 | (cp & 0x3F));
                continue;
            }
        }
        // Any other unit below 0x10000, an unpaired surrogate included, is
        // written as the three-byte form of its own value.
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

std::string DecodeText(ByteSpan bytes, bool oneByte) {
    std::string out;
    DecodeTextInto(bytes, oneByte, out);
    return out;
}

void DecodeTextInto(ByteSpan bytes, bool oneByte, std::string& out) {
    if (bytes.empty()) {
        out.clear();
        return;
    }
    // A trailing odd byte of UTF-16LE text is not part of any unit.
    if (oneByte) {
        DecodeOneByte(bytes.data(), bytes.size(), out);
    } else {
        DecodeUtf16(bytes.data(), bytes.size() / 2, out);
    }
}

std::size_t MaxValidUtf8Length(std::size_t storedBytes, bool oneByte) {
    // One byte per character: at most two UTF-8 bytes each. UTF-16: a unit
    // gives at most three, a pair of units four.
    return oneByte ? 2 * storedBytes : 3 * (storedBytes / 2);
}

std::size_t DecodeTextValidUtf8(ByteSpan bytes, bool oneByte, std::uint8_t* out) {
    const std::uint8_t* p = bytes.data();
    std::uint8_t* w = out;
    // ASCII runs, the common case, are copied eight stored bytes at a time.
    constexpr std::uint64_t kHighBits = 0x8080808080808080ull;
    constexpr std::uint64_t kNonAsciiUnits = 0xFF80FF80FF80FF80ull;  // four UTF-16LE units
    if (oneByte) {
        std::size_t i = 0;
        for (; i + 8 <= bytes.size(); i += 8) {
            std::uint64_t word;
            std::memcpy(&word, p + i, 8);
            if ((word & kHighBits) != 0) break;
            std::memcpy(w, &word, 8);
            w += 8;
        }
        for (; i < bytes.size(); ++i) {
            const std::uint8_t b = p[i];
            if (b < 0x80) {
                *w++ = b;
            } else {
                *w++ = static_cast<std::uint8_t>(0xC0 | (b >> 6));
                *w++ = static_cast<std::uint8_t>(0x80 | (b & 0x3F));
            }
        }
        return static_cast<std::size_t>(w - out);
    }
    const std::size_t units = bytes.size() / 2;
    std::size_t i = 0;
    for (; i + 4 <= units; i += 4) {
        std::uint64_t word;
        std::memcpy(&word, p + 2 * i, 8);
        if ((word & kNonAsciiUnits) != 0) break;
        w[0] = p[2 * i];
        w[1] = p[2 * i + 2];
        w[2] = p[2 * i + 4];
        w[3] = p[2 * i + 6];
        w += 4;
    }
    for (; i < units; ++i) {
        std::uint32_t cp = UnitAt(p, i);
        if (cp < 0x80) {
            *w++ = static_cast<std::uint8_t>(cp);
            continue;
        }
        if (cp < 0x800) {
            *w++ = static_cast<std::uint8_t>(0xC0 | (cp >> 6));
            *w++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            continue;
        }
        if (IsHighSurrogate(cp) && i + 1 < units && IsLowSurrogate(UnitAt(p, i + 1))) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (UnitAt(p, i + 1) - 0xDC00);
            ++i;
            *w++ = static_cast<std::uint8_t>(0xF0 | (cp >> 18));
            *w++ = static_cast<std::uint8_t>(0x80 | ((cp >> 12) & 0x3F));
            *w++ = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
            *w++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
            continue;
        }
        if (IsHighSurrogate(cp) || IsLowSurrogate(cp)) cp = 0xFFFD;  // unpaired
        *w++ = static_cast<std::uint8_t>(0xE0 | (cp >> 12));
        *w++ = static_cast<std::uint8_t>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<std::uint8_t>(0x80 | (cp & 0x3F));
    }
    return static_cast<std::size_t>(w - out);
}

std::string ReplaceLoneSurrogates(std::string decoded) {
    // A surrogate's three bytes and U+FFFD's are as many, so it is replaced in place.
    for (std::size_t i = 0; i + 2 < decoded.size(); ++i) {
        if (static_cast<std::uint8_t>(decoded[i]) == 0xED && static_cast<std::uint8_t>(decoded[i + 1]) >= 0xA0) {
            decoded[i] = static_cast<char>(0xEF);
            decoded[i + 1] = static_cast<char>(0xBF);
            decoded[i + 2] = static_cast<char>(0xBD);
            i += 2;
        }
    }
    return decoded;
}

bool IsValidUtf8(ByteSpan bytes, bool surrogatesAllowed) {
    const std::uint8_t* p = bytes.data();
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const std::uint8_t b = p[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t length = 0;
        std::uint8_t low = 0x80;   // bounds of the second byte, which rule out
        std::uint8_t high = 0xBF;  // overlong forms, surrogates and > U+10FFFF
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED && !surrogatesAllowed) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (n - i < length || p[i + 1] < low || p[i + 1] > high) return false;
        for (std::size_t k = 2; k < length; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
        }
        i += length;
    }
    return true;
}

}  // namespace sdf::domain
