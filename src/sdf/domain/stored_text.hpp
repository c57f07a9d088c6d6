#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "sdf/domain/byte_span.hpp"

namespace sdf::domain {

// Stored text to UTF-8. oneByte: one byte per character (U+0000..U+00FF);
// otherwise UTF-16LE, where a trailing odd byte is ignored and a lone
// surrogate is written as the three UTF-8 bytes of its own value.
std::string DecodeText(ByteSpan bytes, bool oneByte);

// The same into `out`, replacing its contents and keeping its capacity, so a
// string refilled row after row allocates only when a value outgrows it.
void DecodeTextInto(ByteSpan bytes, bool oneByte, std::string& out);

// Stored text as strictly valid UTF-8, for consumers that require it: the
// same as DecodeText except that a lone surrogate becomes U+FFFD (which has
// the same three-byte length). Writes to `out`, which has room for
// MaxValidUtf8Length(bytes.size(), oneByte) bytes, and returns the bytes
// written.
std::size_t MaxValidUtf8Length(std::size_t storedBytes, bool oneByte);
std::size_t DecodeTextValidUtf8(ByteSpan bytes, bool oneByte, std::uint8_t* out);

// DecodeText's form made strictly valid UTF-8: each lone surrogate (its
// three bytes ED A0..BF xx) becomes U+FFFD, as DecodeTextValidUtf8 gives it.
// For names, which keep the lone surrogate, where a consumer requires UTF-8.
std::string ReplaceLoneSurrogates(std::string decoded);

// Whether `bytes` are well-formed UTF-8 (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF, no cut sequence). With
// `surrogatesAllowed`, the three-byte forms of U+D800..U+DFFF pass too: the
// form DecodeText gives a lone surrogate, which names keep.
bool IsValidUtf8(ByteSpan bytes, bool surrogatesAllowed = false);

}  // namespace sdf::domain
