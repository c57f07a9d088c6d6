#pragma once

#include "sdf/domain/byte_span.hpp"

namespace sdf::infrastructure {

// True when `needle` occurs anywhere in `haystack` (an empty needle always
// does). Made for scanning every page of a file for a short marker: on x86-64
// it tests 64 positions at a time for the needle's first and last byte and
// compares whole only where both match, so bytes that merely share the first
// byte (common in binary data) cost nothing extra.
bool ContainsBytes(domain::ByteSpan haystack, domain::ByteSpan needle);

}  // namespace sdf::infrastructure
