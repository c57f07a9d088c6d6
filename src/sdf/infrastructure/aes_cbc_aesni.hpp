#pragma once

// The AES-NI engine of AesCbcDecryptor (aes_cbc_aesni.cpp, the only file
// compiled with the AES and SSE4.1 instructions enabled). Callers check
// AesCbcDecryptor::AesNiAvailable() before calling anything but Compiled().

#include <cstddef>
#include <cstdint>

namespace sdf::infrastructure::aesni {

// True when this build contains the AES-NI code (an x86-64 target).
bool Compiled();

// Turns the FIPS 197 key schedule (4 * (rounds + 1) words, first byte most
// significant) into AESDEC round keys, last round first: 16-byte blocks written
// to `out`, which must be 16-byte aligned and hold rounds + 1 blocks.
void PrepareDecryptKeys(const std::uint32_t* schedule, int rounds, std::uint32_t* out);

// CBC decryption of `blocks` 16-byte blocks. out may equal in.
void DecryptCbc(const std::uint32_t* keys, int rounds, const std::uint8_t* iv, const std::uint8_t* in,
                std::uint8_t* out, std::size_t blocks);

// One block through the inverse cipher, no chaining.
void DecryptBlock(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out);

}  // namespace sdf::infrastructure::aesni
