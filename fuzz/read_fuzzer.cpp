// libFuzzer target: an unencrypted file image read the way a caller reads it
// (fuzz_entry.hpp).
#include <cstddef>
#include <cstdint>

#include "fuzz_entry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    return sdf::fuzz::ReadPlainImage(data, size);
}
