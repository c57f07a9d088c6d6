#include "sdf/infrastructure/aes_cbc_aesni.hpp"

// This file is compiled with -maes -msse4.1. It must not define or use any
// inline function with external linkage (standard library templates
// included): the linker could keep this file's copy, built with instructions
// the CPU may lack, for the whole program. Everything here is either a
// compiler intrinsic or has internal linkage.

#if defined(__AES__) && defined(__SSE4_1__)

#include <immintrin.h>

namespace sdf::infrastructure::aesni {

namespace {

inline __m128i Load(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void Store(std::uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// Decrypts kLanes independent blocks side by side, so the AESDEC latency of
// one block hides behind the others.
template <int kRounds, int kLanes>
inline void DecryptLanes(const __m128i* keys, __m128i* x) {
    for (int i = 0; i < kLanes; ++i) x[i] = _mm_xor_si128(x[i], keys[0]);
    for (int r = 1; r < kRounds; ++r) {
        const __m128i k = keys[r];
        for (int i = 0; i < kLanes; ++i) x[i] = _mm_aesdec_si128(x[i], k);
    }
    for (int i = 0; i < kLanes; ++i) x[i] = _mm_aesdeclast_si128(x[i], keys[kRounds]);
}

// CBC: plaintext block i = D(c[i]) xor c[i-1], c[-1] = IV. Every ciphertext
// block of a group is loaded before any output of the group is stored, which
// makes decryption in place safe.
template <int kRounds, int kLanes>
inline std::size_t CbcGroups(const __m128i* keys, __m128i& prev, const std::uint8_t* in, std::uint8_t* out,
                             std::size_t blocks) {
    std::size_t done = 0;
    for (; blocks - done >= kLanes; done += kLanes) {
        __m128i c[kLanes];
        __m128i x[kLanes];
        for (int i = 0; i < kLanes; ++i) c[i] = x[i] = Load(in + 16 * (done + i));
        DecryptLanes<kRounds, kLanes>(keys, x);
        x[0] = _mm_xor_si128(x[0], prev);
        for (int i = 1; i < kLanes; ++i) x[i] = _mm_xor_si128(x[i], c[i - 1]);
        prev = c[kLanes - 1];
        for (int i = 0; i < kLanes; ++i) Store(out + 16 * (done + i), x[i]);
    }
    return done;
}

template <int kRounds>
void Cbc(const std::uint32_t* keyWords, const std::uint8_t* iv, const std::uint8_t* in, std::uint8_t* out,
         std::size_t blocks) {
    __m128i keys[kRounds + 1];
    for (int r = 0; r <= kRounds; ++r) keys[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(keyWords) + r);
    __m128i prev = Load(iv);
    std::size_t done = CbcGroups<kRounds, 8>(keys, prev, in, out, blocks);
    done += CbcGroups<kRounds, 4>(keys, prev, in + 16 * done, out + 16 * done, blocks - done);
    CbcGroups<kRounds, 1>(keys, prev, in + 16 * done, out + 16 * done, blocks - done);
}

template <int kRounds>
void Block(const std::uint32_t* keyWords, const std::uint8_t* in, std::uint8_t* out) {
    const __m128i* keys = reinterpret_cast<const __m128i*>(keyWords);
    __m128i x = Load(in);
    DecryptLanes<kRounds, 1>(keys, &x);
    Store(out, x);
}

}  // namespace

bool Compiled() { return true; }

void PrepareDecryptKeys(const std::uint32_t* schedule, int rounds, std::uint32_t* out) {
    // Round key r as the 16 bytes the cipher XORs in memory order: word
    // 4r + j contributes bytes 4j..4j+3, most significant byte first, so each
    // 32-bit lane of the (little-endian) loaded words is byte-reversed.
    const __m128i reverseLanes = _mm_set_epi8(12, 13, 14, 15, 8, 9, 10, 11, 4, 5, 6, 7, 0, 1, 2, 3);
    auto roundKey = [schedule, reverseLanes](int r) {
        return _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(schedule + 4 * r)), reverseLanes);
    };
    // AESDEC applies InvMixColumns before adding the round key, so the middle
    // round keys go through InvMixColumns too (the equivalent inverse cipher).
    __m128i* dst = reinterpret_cast<__m128i*>(out);
    _mm_store_si128(dst, roundKey(rounds));
    for (int r = 1; r < rounds; ++r) _mm_store_si128(dst + r, _mm_aesimc_si128(roundKey(rounds - r)));
    _mm_store_si128(dst + rounds, roundKey(0));
}

void DecryptCbc(const std::uint32_t* keys, int rounds, const std::uint8_t* iv, const std::uint8_t* in,
                std::uint8_t* out, std::size_t blocks) {
    if (rounds == 10) {
        Cbc<10>(keys, iv, in, out, blocks);
    } else {
        Cbc<14>(keys, iv, in, out, blocks);
    }
}

void DecryptBlock(const std::uint32_t* keys, int rounds, const std::uint8_t* in, std::uint8_t* out) {
    if (rounds == 10) {
        Block<10>(keys, in, out);
    } else {
        Block<14>(keys, in, out);
    }
}

}  // namespace sdf::infrastructure::aesni

#else  // no AES-NI in this build: the portable engine is always used

namespace sdf::infrastructure::aesni {

bool Compiled() { return false; }
void PrepareDecryptKeys(const std::uint32_t*, int, std::uint32_t*) {}
void DecryptCbc(const std::uint32_t*, int, const std::uint8_t*, const std::uint8_t*, std::uint8_t*, std::size_t) {}
void DecryptBlock(const std::uint32_t*, int, const std::uint8_t*, std::uint8_t*) {}

}  // namespace sdf::infrastructure::aesni

#endif
