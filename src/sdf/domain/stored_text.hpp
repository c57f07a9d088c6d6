#pragma once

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

}  // namespace sdf::domain
