#include "sdf/parsing/sdf_page_cipher.hpp"

#include "sdf/infrastructure/little_endian.hpp"

namespace sdf::parsing {

domain::EncryptionMode SdfPageCipher::ReadMode(domain::ByteSpan page0) {
    return static_cast<domain::EncryptionMode>(infrastructure::ReadUInt32LE(page0, 184));
}

}  // namespace sdf::parsing
