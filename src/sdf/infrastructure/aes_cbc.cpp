/*
 * Decrypts AES-CBC with 128- or 256-bit keys. The constructor expands the key, picks an engine,
 * and stores the decryption schedule in roundKeys_ in the layout that engine expects; every later
 * call branches on engine_ to reach either the AES-NI routines or the portable path. The portable
 * path uses tables built once from the S-box into kTables and decrypts one block at a time through
 * DecryptWords. Chaining restarts from iv_ on each call, so calls are independent and the
 * decryptor is not modified after construction.
 */
#include "sdf/infrastructure/aes_cbc.hpp"

#include <cstring>
#include <stdexcept>

#include "sdf/infrastructure/aes_cbc_aesni.hpp"

namespace sdf::infrastructure {

namespace {

// The AES substitution box (FIPS 197, Figure 7).
constexpr std::uint8_t kSbox[256] = {
    0x63, 0x7c, 0x77, 0x7b, 0xf2, 0x6b, 0x6f, 0xc5, 0x30, 0x01, 0x67, 0x2b, 0xfe, 0xd7, 0xab, 0x76,
    0xca, 0x82, 0xc9, 0x7d, 0xfa, 0x59, 0x47, 0xf0, 0xad, 0xd4, 0xa2, 0xaf, 0x9c, 0xa4, 0x72, 0xc0,
    0xb7, 0xfd, 0x93, 0x26, 0x36, 0x3f, 0xf7, 0xcc, 0x34, 0xa5, 0xe5, 0xf1, 0x71, 0xd8, 0x31, 0x15,
    0x04, 0xc7, 0x23, 0xc3, 0x18, 0x96, 0x05, 0x9a, 0x07, 0x12, 0x80, 0xe2, 0xeb, 0x27, 0xb2, 0x75,
    0x09, 0x83, 0x2c, 0x1a, 0x1b, 0x6e, 0x5a, 0xa0, 0x52, 0x3b, 0xd6, 0xb3, 0x29, 0xe3, 0x2f, 0x84,
    0x53, 0xd1, 0x00, 0xed, 0x20, 0xfc, 0xb1, 0x5b, 0x6a, 0xcb, 0xbe, 0x39, 0x4a, 0x4c, 0x58, 0xcf,
    0xd0, 0xef, 0xaa, 0xfb, 0x43, 0x4d, 0x33, 0x85, 0x45, 0xf9, 0x02, 0x7f, 0x50, 0x3c, 0x9f, 0xa8,
    0x51, 0xa3, 0x40, 0x8f, 0x92, 0x9d, 0x38, 0xf5, 0xbc, 0xb6, 0xda, 0x21, 0x10, 0xff, 0xf3, 0xd2,
    0xcd, 0x0c, 0x13, 0xec, 0x5f, 0x97, 0x44, 0x17, 0xc4, 0xa7, 0x7e, 0x3d, 0x64, 0x5d, 0x19, 0x73,
    0x60, 0x81, 0x4f, 0xdc, 0x22, 0x2a, 0x90, 0x88, 0x46, 0xee, 0xb8, 0x14, 0xde, 0x5e, 0x0b, 0xdb,
    0xe0, 0x32, 0x3a, 0x0a, 0x49, 0x06, 0x24, 0x5c, 0xc2, 0xd3, 0xac, 0x62, 0x91, 0x95, 0xe4, 0x79,
    0xe7, 0xc8, 0x37, 0x6d, 0x8d, 0xd5, 0x4e, 0xa9, 0x6c, 0x56, 0xf4, 0xea, 0x65, 0x7a, 0xae, 0x08,
    0xba, 0x78, 0x25, 0x2e, 0x1c, 0xa6, 0xb4, 0xc6, 0xe8, 0xdd, 0x74, 0x1f, 0x4b, 0xbd, 0x8b, 0x8a,
    0x70, 0x3e, 0xb5, 0x66, 0x48, 0x03, 0xf6, 0x0e, 0x61, 0x35, 0x57, 0xb9, 0x86, 0xc1, 0x1d, 0x9e,
    0xe1, 0xf8, 0x98, 0x11, 0x69, 0xd9, 0x8e, 0x94, 0x9b, 0x1e, 0x87, 0xe9, 0xce, 0x55, 0x28, 0xdf,
    0x8c, 0xa1, 0x89, 0x0d, 0xbf, 0xe6, 0x42, 0x68, 0x41, 0x99, 0x2d, 0x0f, 0xb0, 0x54, 0xbb, 0x16,
};

// Round constants of the key expansion: x^(i-1) in GF(2^8), in the high byte.
constexpr std::uint32_t kRcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                                     0x20000000, 0x40000000, 0x80000000, 0x1b000000, 0x36000000};

// Multiplies by x in GF(2^8): shift left, and when the high bit falls off, reduce with 0x1b. For
// example, 0x80 becomes 0x100 ^ 0x1b, and the cast keeps 0x1b.
inline std::uint8_t Xtime(std::uint8_t b) {
    return static_cast<std::uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0x00));
}

// Product in GF(2^8) modulo x^8 + x^4 + x^3 + x + 1.
inline std::uint8_t GfMul(std::uint8_t a, std::uint8_t b) {
    // Shift-and-add: for each set bit of b, from low to high, XOR in a, which doubles each step.
    // For example, GfMul(0x02, 0x03) adds 0x02 and then 0x04, giving 0x06.
    std::uint8_t product = 0;
    while (b != 0) {
        if (b & 1) product ^= a;
        a = Xtime(a);
        b >>= 1;
    }
    return product;
}

// Rotates right by one byte, for example 0xAABBCCDD becomes 0xDDAABBCC; this moves a column word
// to the next row's position.
inline std::uint32_t Ror8(std::uint32_t x) { return (x >> 8) | (x << 24); }

// Tables of the portable engine, built once when the library is loaded:
//   inverse S-box: inverse[sbox[i]] = i;
//   Td0[x] = InvMixColumns of the column (S^-1[x], 0, 0, 0) as a word, i.e.
//            the bytes 0e*s, 09*s, 0d*s, 0b*s (s = S^-1[x]) most significant first;
//   Td1..Td3 = Td0 rotated right by 8, 16, 24 bits (the other three rows).
// One round of the inverse cipher is then four lookups and XORs per column.
struct InverseTables {
    std::uint8_t inverseSbox[256];
    std::uint32_t td[4][256];

    InverseTables() {
        // The S-box is a permutation, so every entry of inverseSbox is written exactly once.
        for (int i = 0; i < 256; ++i) inverseSbox[kSbox[i]] = static_cast<std::uint8_t>(i);
        for (int x = 0; x < 256; ++x) {
            std::uint8_t s = inverseSbox[x];
            std::uint32_t w = (static_cast<std::uint32_t>(GfMul(s, 0x0e)) << 24) |
                              (static_cast<std::uint32_t>(GfMul(s, 0x09)) << 16) |
                              (static_cast<std::uint32_t>(GfMul(s, 0x0d)) << 8) | GfMul(s, 0x0b);
            // Each pass stores the word and then rotates it, so td[t][x] is td[0][x] rotated right
            // by 8*t bits.
            for (int t = 0; t < 4; ++t) {
                td[t][x] = w;
                w = Ror8(w);
            }
        }
    }
};

const InverseTables kTables;

// Applies the S-box to each of the four bytes of a key word.
inline std::uint32_t SubWord(std::uint32_t w) {
    return (static_cast<std::uint32_t>(kSbox[w >> 24]) << 24) |
           (static_cast<std::uint32_t>(kSbox[(w >> 16) & 0xff]) << 16) |
           (static_cast<std::uint32_t>(kSbox[(w >> 8) & 0xff]) << 8) | kSbox[w & 0xff];
}

// InvMixColumns of one column, via the tables: Td[S[b]] is InvMixColumns of b.
inline std::uint32_t InvMixColumn(std::uint32_t w) {
    // td rows apply the inverse S-box to their index, so feeding them S[b] cancels it and leaves
    // only InvMixColumns of b. The constructor uses this to put the middle round keys through
    // InvMixColumns.
    return kTables.td[0][kSbox[w >> 24]] ^ kTables.td[1][kSbox[(w >> 16) & 0xff]] ^
           kTables.td[2][kSbox[(w >> 8) & 0xff]] ^ kTables.td[3][kSbox[w & 0xff]];
}

// First byte in the most significant position, the byte order the td tables and round-key words
// assume.
inline std::uint32_t LoadBE32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

inline void StoreBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

// True only when the AES-NI code is compiled in and the CPU reports both aes and sse4.1. On other
// architectures it always returns false, which leaves the portable engine.
bool DetectAesNi() {
#if defined(__x86_64__) || defined(__i386__)
    if (!aesni::Compiled()) return false;
    // __builtin_cpu_supports reads the CPU model data that this call initializes.
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
#else
    return false;
#endif
}

// The inverse cipher on one block held as four column words, with the
// decryption schedule `dk` (last round key first, middle keys already through
// InvMixColumns).
inline void DecryptWords(const std::uint32_t* dk, int rounds, std::uint32_t s[4]) {
    const auto& td = kTables.td;
    std::uint32_t s0 = s[0] ^ dk[0], s1 = s[1] ^ dk[1], s2 = s[2] ^ dk[2], s3 = s[3] ^ dk[3];
    for (int r = 1; r < rounds; ++r) {
        const std::uint32_t* k = dk + 4 * r;
        // Each output column takes row 0 from its own column, row 1 from the column to its left,
        // and so on. That is InvShiftRows; the table lookup then does InvSubBytes and
        // InvMixColumns, and the XOR adds the round key. This runs for rounds r = 1 to rounds-1,
        // for example 9 times with a 128-bit key.
        std::uint32_t t0 = td[0][s0 >> 24] ^ td[1][(s3 >> 16) & 0xff] ^ td[2][(s2 >> 8) & 0xff] ^ td[3][s1 & 0xff] ^ k[0];
        std::uint32_t t1 = td[0][s1 >> 24] ^ td[1][(s0 >> 16) & 0xff] ^ td[2][(s3 >> 8) & 0xff] ^ td[3][s2 & 0xff] ^ k[1];
        std::uint32_t t2 = td[0][s2 >> 24] ^ td[1][(s1 >> 16) & 0xff] ^ td[2][(s0 >> 8) & 0xff] ^ td[3][s3 & 0xff] ^ k[2];
        std::uint32_t t3 = td[0][s3 >> 24] ^ td[1][(s2 >> 16) & 0xff] ^ td[2][(s1 >> 8) & 0xff] ^ td[3][s0 & 0xff] ^ k[3];
        s0 = t0;
        s1 = t1;
        s2 = t2;
        s3 = t3;
    }
    // Last round: InvShiftRows and InvSubBytes only, then round key 0.
    const std::uint8_t* inv = kTables.inverseSbox;
    // The schedule's last entry, at 4*rounds, is the original first round key.
    const std::uint32_t* k = dk + 4 * rounds;
    auto last = [inv](std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
        return (static_cast<std::uint32_t>(inv[a >> 24]) << 24) | (static_cast<std::uint32_t>(inv[(b >> 16) & 0xff]) << 16) |
               (static_cast<std::uint32_t>(inv[(c >> 8) & 0xff]) << 8) | inv[d & 0xff];
    };
    // Same byte selection as in the loop, but through the plain inverse S-box, because the final
    // round has no InvMixColumns.
    s[0] = last(s0, s3, s2, s1) ^ k[0];
    s[1] = last(s1, s0, s3, s2) ^ k[1];
    s[2] = last(s2, s1, s0, s3) ^ k[2];
    s[3] = last(s3, s2, s1, s0) ^ k[3];
}

}  // namespace

bool AesCbcDecryptor::AesNiAvailable() {
    // A function-local static, initialized once and thread-safely, so the CPU probe runs at most
    // once per process.
    static const bool available = DetectAesNi();
    return available;
}

AesCbcDecryptor::AesCbcDecryptor(domain::ByteSpan key, const Block& iv, AesEngine engine) : iv_(iv) {
    // Also rejects 24-byte keys, so 192-bit AES is not available here.
    if (key.size() != 16 && key.size() != 32) {
        throw std::invalid_argument("AesCbcDecryptor supports only 128-bit or 256-bit keys");
    }
    // With nk = 4, this gives 10 rounds and 44 words; with nk = 8, 14 rounds and 60 words, which
    // sizes both w and roundKeys_.
    const int nk = static_cast<int>(key.size() / 4);
    rounds_ = nk + 6;
    const int words = 4 * (rounds_ + 1);

    // FIPS 197 key expansion.
    std::uint32_t w[60];
    for (int i = 0; i < nk; ++i) w[i] = LoadBE32(key.data() + 4 * i);
    // j = i mod nk, kept as a counter: this runs for every page read.
    for (int i = nk, j = 0, rcon = 0; i < words; ++i) {
        std::uint32_t temp = w[i - 1];
        // At the start of each nk-word group: RotWord, SubWord and the next round constant. A
        // 128-bit key takes this branch 10 times (i = 4, 8, ..., 40), which uses all of kRcon; a
        // 256-bit key takes it 7 times.
        if (j == 0) {
            temp = SubWord((temp << 8) | (temp >> 24)) ^ kRcon[rcon++];
        } else if (nk > 6 && j == 4) {
            temp = SubWord(temp);
        }
        w[i] = w[i - nk] ^ temp;
        if (++j == nk) j = 0;
    }

    // kAuto and kAesNi both pick AES-NI when it is available and fall back to portable otherwise;
    // only kPortable forces the table engine.
    engine_ = (engine != AesEngine::kPortable && AesNiAvailable()) ? AesEngine::kAesNi : AesEngine::kPortable;
    if (engine_ == AesEngine::kAesNi) {
        // Returns early because the AES-NI layout in roundKeys_ differs from the portable word
        // schedule built below.
        aesni::PrepareDecryptKeys(w, rounds_, roundKeys_);
        return;
    }
    // Equivalent inverse cipher schedule: round keys in reverse order, the
    // middle ones through InvMixColumns.
    for (int r = 0; r <= rounds_; ++r) {
        const std::uint32_t* src = w + 4 * (rounds_ - r);
        std::uint32_t* dst = roundKeys_ + 4 * r;
        // The first and last keys skip InvMixColumn, since the rounds that use them have no
        // MixColumns step to move across.
        for (int j = 0; j < 4; ++j) dst[j] = (r == 0 || r == rounds_) ? src[j] : InvMixColumn(src[j]);
    }
}

void AesCbcDecryptor::DecryptBlock(const std::uint8_t* in, std::uint8_t* out) const {
    if (engine_ == AesEngine::kAesNi) {
        aesni::DecryptBlock(roundKeys_, rounds_, in, out);
        return;
    }
    // The input is read into locals before anything is written, which is what allows in and out to
    // alias.
    std::uint32_t s[4] = {LoadBE32(in), LoadBE32(in + 4), LoadBE32(in + 8), LoadBE32(in + 12)};
    DecryptWords(roundKeys_, rounds_, s);
    for (int j = 0; j < 4; ++j) StoreBE32(out + 4 * j, s[j]);
}

void AesCbcDecryptor::DecryptBlocksPortable(const std::uint8_t* in, std::uint8_t* out, std::size_t blocks) const {
    // Chaining starts from the IV for each call: each plaintext block is the deciphered block XOR
    // the previous ciphertext block.
    std::uint32_t prev[4] = {LoadBE32(iv_.data()), LoadBE32(iv_.data() + 4), LoadBE32(iv_.data() + 8),
                             LoadBE32(iv_.data() + 12)};
    for (std::size_t b = 0; b < blocks; ++b, in += 16, out += 16) {
        // The ciphertext words are saved before out is written, so decrypting in place (out == in)
        // still chains on the original ciphertext.
        const std::uint32_t c[4] = {LoadBE32(in), LoadBE32(in + 4), LoadBE32(in + 8), LoadBE32(in + 12)};
        std::uint32_t s[4] = {c[0], c[1], c[2], c[3]};
        DecryptWords(roundKeys_, rounds_, s);
        for (int j = 0; j < 4; ++j) {
            StoreBE32(out + 4 * j, s[j] ^ prev[j]);
            prev[j] = c[j];
        }
    }
}

void AesCbcDecryptor::DecryptInto(domain::ByteSpan ciphertext, std::uint8_t* out) const {
    if (ciphertext.size() % 16 != 0) {
        throw std::invalid_argument("AES-CBC ciphertext length must be a multiple of 16 bytes");
    }
    const std::size_t blocks = ciphertext.size() / 16;
    // Empty input returns without touching out.
    if (blocks == 0) return;
    if (engine_ == AesEngine::kAesNi) {
        aesni::DecryptCbc(roundKeys_, rounds_, iv_.data(), ciphertext.data(), out, blocks);
    } else {
        DecryptBlocksPortable(ciphertext.data(), out, blocks);
    }
}

domain::ByteVector AesCbcDecryptor::Decrypt(domain::ByteSpan ciphertext) const {
    // Checked before allocating, so a bad length throws without building a buffer; DecryptInto
    // then checks again.
    if (ciphertext.size() % 16 != 0) {
        throw std::invalid_argument("AES-CBC ciphertext length must be a multiple of 16 bytes");
    }
    domain::ByteVector out(ciphertext.size());
    DecryptInto(ciphertext, out.data());
    return out;
}

}  // namespace sdf::infrastructure
