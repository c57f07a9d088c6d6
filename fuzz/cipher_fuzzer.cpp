// libFuzzer target: a stored, encrypted file image opened with a fixed
// password, so the password check, the key derivation of modes 2, 3 and 4 and
// page decryption run before the reading path (fuzz_entry.hpp describes the
// control byte that precedes the image).
#include <cstddef>
#include <cstdint>

#include "fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return sdf::fuzz::ReadEncryptedImage(data, size);
}
