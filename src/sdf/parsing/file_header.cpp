/*
 * Reads a file's stored page 0 and passes it to the page cipher's mode reader, returning that
 * encryption mode unchecked.
 */
#include "sdf/parsing/file_header.hpp"

#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/parsing/sdf_page_cipher.hpp"

namespace sdf::parsing {

domain::EncryptionMode ReadSdfEncryptionMode(const std::string& path) {
    domain::ByteVector page0 = infrastructure::ReadFirstPageRaw(path);
    return SdfPageCipher::ReadMode(domain::ByteSpan(page0));
}

}  // namespace sdf::parsing
