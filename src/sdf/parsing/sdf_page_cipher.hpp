#pragma once

#include "sdf/domain/byte_span.hpp"
#include "sdf/domain/encryption_mode.hpp"
#include "sdf/domain/page_storage.hpp"

namespace sdf::parsing {

// Page cipher of an encrypted .sdf file (filled in by the encryption work).
class SdfPageCipher {
public:
    // The encryption mode field: u32 at page-0 offset 184, stored in clear.
    static domain::EncryptionMode ReadMode(domain::ByteSpan page0);
};

}  // namespace sdf::parsing
