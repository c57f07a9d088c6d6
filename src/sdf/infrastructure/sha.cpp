/*
 * Computes SHA-1, SHA-256 and SHA-512 of a whole buffer in one call. Each digest keeps its
 * chaining state in a local array h and hands HashBlocks a lambda that mixes one block into h.
 * When every block is done, the digest writes h out big-endian. HashBlocks feeds full blocks
 * straight from the input and builds the padded final block, or final two blocks, in a local
 * buffer.
 */
#include "sdf/infrastructure/sha.hpp"

#include <cstddef>
#include <cstring>

namespace sdf::infrastructure {

namespace {

// Rotations need n from 1 to 31 (1 to 63 for Rotr64), because a shift by the full width is
// undefined. Every call here passes a constant inside that range.
inline std::uint32_t Rotr32(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }
inline std::uint32_t Rotl32(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline std::uint64_t Rotr64(std::uint64_t x, int n) { return (x >> n) | (x << (64 - n)); }

// SHA reads message words and writes the digest most significant byte first, unlike the
// little-endian file fields.
inline std::uint32_t LoadBE32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

inline std::uint64_t LoadBE64(const std::uint8_t* p) {
    return (static_cast<std::uint64_t>(LoadBE32(p)) << 32) | LoadBE32(p + 4);
}

inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

inline void StoreBE64(std::uint8_t* p, std::uint64_t v) {
    StoreBE32(p, static_cast<std::uint32_t>(v >> 32));
    StoreBE32(p + 4, static_cast<std::uint32_t>(v));
}

// Merkle-Damgard framing shared by the three digests: the message is
// processed in blocks of kBlock bytes, then padded with 0x80, zero bytes, and
// the message length in bits, big-endian, in the last kLengthBytes bytes of
// the final block. Messages here are far below 2^61 bytes, so the upper
// bytes of a 16-byte length are always zero.
template <std::size_t kBlock, std::size_t kLengthBytes, typename Compress>
void HashBlocks(domain::ByteSpan data, Compress&& compress) {
    const std::uint8_t* p = data.data();
    std::size_t rest = data.size();
    while (rest >= kBlock) {
        compress(p);
        p += kBlock;
        rest -= kBlock;
    }
    // Two blocks, zeroed, so the padding's zero bytes and the unused upper length bytes need no
    // writing.
    std::uint8_t tail[2 * kBlock] = {};
    if (rest != 0) std::memcpy(tail, p, rest);
    tail[rest] = 0x80;
    // The length fits after 0x80 in the same block only if rest + 1 + kLengthBytes <= kBlock. For
    // SHA-256, rest 55 gives one final block and rest 56 gives two.
    std::size_t total = (rest + 1 + kLengthBytes <= kBlock) ? kBlock : 2 * kBlock;
    // Only the low 8 bytes of the length are written; for SHA-512's 16-byte field the upper 8 stay
    // zero from the initializer. For empty input, rest is 0 and one block of 0x80, zeros and a
    // zero length is compressed.
    StoreBE64(tail + total - 8, static_cast<std::uint64_t>(data.size()) * 8);
    compress(tail);
    if (total == 2 * kBlock) compress(tail + kBlock);
}

// One SHA-256 constant per round, indexed by the round number in the compression loop.
constexpr std::uint32_t kSha256K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// One SHA-512 constant for each of its 80 rounds.
constexpr std::uint64_t kSha512K[80] = {
    0x428a2f98d728ae22, 0x7137449123ef65cd, 0xb5c0fbcfec4d3b2f, 0xe9b5dba58189dbbc, 0x3956c25bf348b538,
    0x59f111f1b605d019, 0x923f82a4af194f9b, 0xab1c5ed5da6d8118, 0xd807aa98a3030242, 0x12835b0145706fbe,
    0x243185be4ee4b28c, 0x550c7dc3d5ffb4e2, 0x72be5d74f27b896f, 0x80deb1fe3b1696b1, 0x9bdc06a725c71235,
    0xc19bf174cf692694, 0xe49b69c19ef14ad2, 0xefbe4786384f25e3, 0x0fc19dc68b8cd5b5, 0x240ca1cc77ac9c65,
    0x2de92c6f592b0275, 0x4a7484aa6ea6e483, 0x5cb0a9dcbd41fbd4, 0x76f988da831153b5, 0x983e5152ee66dfab,
    0xa831c66d2db43210, 0xb00327c898fb213f, 0xbf597fc7beef0ee4, 0xc6e00bf33da88fc2, 0xd5a79147930aa725,
    0x06ca6351e003826f, 0x142929670a0e6e70, 0x27b70a8546d22ffc, 0x2e1b21385c26c926, 0x4d2c6dfc5ac42aed,
    0x53380d139d95b3df, 0x650a73548baf63de, 0x766a0abb3c77b2a8, 0x81c2c92e47edaee6, 0x92722c851482353b,
    0xa2bfe8a14cf10364, 0xa81a664bbc423001, 0xc24b8b70d0f89791, 0xc76c51a30654be30, 0xd192e819d6ef5218,
    0xd69906245565a910, 0xf40e35855771202a, 0x106aa07032bbd1b8, 0x19a4c116b8d2d0c8, 0x1e376c085141ab53,
    0x2748774cdf8eeb99, 0x34b0bcb5e19b48a8, 0x391c0cb3c5c95a63, 0x4ed8aa4ae3418acb, 0x5b9cca4f7763e373,
    0x682e6ff3d6b2b8a3, 0x748f82ee5defb2fc, 0x78a5636f43172f60, 0x84c87814a1f0ab72, 0x8cc702081a6439ec,
    0x90befffa23631e28, 0xa4506cebde82bde9, 0xbef9a3f7b2c67915, 0xc67178f2e372532b, 0xca273eceea26619c,
    0xd186b8c721c0c207, 0xeada7dd6cde0eb1e, 0xf57d4f7fee6ed178, 0x06f067aa72176fba, 0x0a637dc5a2c898a6,
    0x113f9804bef90dae, 0x1b710b35131c471b, 0x28db77f523047d84, 0x32caab7b40c72493, 0x3c9ebe0a15c9bebc,
    0x431d67c49c100d4c, 0x4cc5d4becb3e42b6, 0x597f299cfc657e2a, 0x5fcb6fab3ad6faec, 0x6c44198c4a475817,
};

}  // namespace

Sha1Digest Sha1(domain::ByteSpan data) {
    // Initial chaining values. The block lambda adds each block's result into h, so h carries the
    // state from one block to the next.
    std::uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    HashBlocks<64, 8>(data, [&h](const std::uint8_t* block) {
        std::uint32_t w[80];
        for (int t = 0; t < 16; ++t) w[t] = LoadBE32(block + 4 * t);
        // The message schedule: the 16 block words are extended to 80, each new word being the XOR
        // of four earlier words rotated left by 1.
        for (int t = 16; t < 80; ++t) w[t] = Rotl32(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
        // Four groups of 20 rounds, each with its own mixing function f and constant k. Rounds
        // 20-39 and 60-79 share the parity function.
        for (int t = 0; t < 80; ++t) {
            std::uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5a827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ed9eba1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8f1bbcdc;
            } else {
                f = b ^ c ^ d;
                k = 0xca62c1d6;
            }
            // The registers shift down one place each round, with b rotated left by 30 on its way
            // into c.
            std::uint32_t temp = Rotl32(a, 5) + f + e + k + w[t];
            e = d;
            d = c;
            c = Rotl32(b, 30);
            b = a;
            a = temp;
        }
        // Feed-forward: the block's result is added, modulo 2^32, to the values the block started
        // from.
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
    });
    Sha1Digest out;
    // Five words give the 20-byte digest.
    for (int i = 0; i < 5; ++i) StoreBE32(out.data() + 4 * i, h[i]);
    return out;
}

Sha256Digest Sha256(domain::ByteSpan data) {
    std::uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    // Same framing as SHA-1: 64-byte blocks and an 8-byte length field.
    HashBlocks<64, 8>(data, [&h](const std::uint8_t* block) {
        std::uint32_t w[64];
        for (int t = 0; t < 16; ++t) w[t] = LoadBE32(block + 4 * t);
        // Schedule words 16-63 mix w[t-16], w[t-7] and the sigma functions of w[t-15] and w[t-2].
        // The right shifts by 3 and 10 discard bits, unlike the rotations.
        for (int t = 16; t < 64; ++t) {
            std::uint32_t s0 = Rotr32(w[t - 15], 7) ^ Rotr32(w[t - 15], 18) ^ (w[t - 15] >> 3);
            std::uint32_t s1 = Rotr32(w[t - 2], 17) ^ Rotr32(w[t - 2], 19) ^ (w[t - 2] >> 10);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        // 64 rounds. t1 combines hh, Sigma1(e), the choice function of e, f and g, the round
        // constant and the schedule word. t2 combines Sigma0(a) with the majority of a, b and c.
        for (int t = 0; t < 64; ++t) {
            std::uint32_t s1 = Rotr32(e, 6) ^ Rotr32(e, 11) ^ Rotr32(e, 25);
            std::uint32_t ch = (e & f) ^ (~e & g);
            std::uint32_t t1 = hh + s1 + ch + kSha256K[t] + w[t];
            std::uint32_t s0 = Rotr32(a, 2) ^ Rotr32(a, 13) ^ Rotr32(a, 22);
            std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
            std::uint32_t t2 = s0 + maj;
            hh = g;
            g = f;
            f = e;
            // Only e and a take new values; the other registers move down one place.
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    });
    Sha256Digest out;
    // Eight words give the 32-byte digest.
    for (int i = 0; i < 8; ++i) StoreBE32(out.data() + 4 * i, h[i]);
    return out;
}

Sha512Digest Sha512(domain::ByteSpan data) {
    std::uint64_t h[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b, 0xa54ff53a5f1d36f1,
                          0x510e527fade682d1, 0x9b05688c2b3e6c1f, 0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};
    // 128-byte blocks with a 16-byte length field, using 64-bit words and 80 rounds.
    HashBlocks<128, 16>(data, [&h](const std::uint8_t* block) {
        std::uint64_t w[80];
        for (int t = 0; t < 16; ++t) w[t] = LoadBE64(block + 8 * t);
        for (int t = 16; t < 80; ++t) {
            // Same shape as the SHA-256 schedule, with 64-bit rotations and shifts.
            std::uint64_t s0 = Rotr64(w[t - 15], 1) ^ Rotr64(w[t - 15], 8) ^ (w[t - 15] >> 7);
            std::uint64_t s1 = Rotr64(w[t - 2], 19) ^ Rotr64(w[t - 2], 61) ^ (w[t - 2] >> 6);
            w[t] = w[t - 16] + s0 + w[t - 7] + s1;
        }
        std::uint64_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
        for (int t = 0; t < 80; ++t) {
            std::uint64_t s1 = Rotr64(e, 14) ^ Rotr64(e, 18) ^ Rotr64(e, 41);
            std::uint64_t ch = (e & f) ^ (~e & g);
            std::uint64_t t1 = hh + s1 + ch + kSha512K[t] + w[t];
            std::uint64_t s0 = Rotr64(a, 28) ^ Rotr64(a, 34) ^ Rotr64(a, 39);
            std::uint64_t maj = (a & b) ^ (a & c) ^ (b & c);
            std::uint64_t t2 = s0 + maj;
            hh = g;
            g = f;
            f = e;
            e = d + t1;
            d = c;
            c = b;
            b = a;
            a = t1 + t2;
        }
        h[0] += a;
        h[1] += b;
        h[2] += c;
        h[3] += d;
        h[4] += e;
        h[5] += f;
        h[6] += g;
        h[7] += hh;
    });
    Sha512Digest out;
    // Eight 64-bit words give the 64-byte digest.
    for (int i = 0; i < 8; ++i) StoreBE64(out.data() + 8 * i, h[i]);
    return out;
}

}  // namespace sdf::infrastructure
