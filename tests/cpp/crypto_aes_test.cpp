/*
 * Checks the AES-CBC decryptor against known single-block answers and recorded vectors. A
 * parameterised fixture runs every test once per engine and skips the hardware engine when it is
 * absent. Each test builds its decryptor through Make, which also checks that the engine asked for
 * is the engine used. Recorded vectors give a key, an IV and a ciphertext, and their plaintext is
 * a prefix of one shared plaintext. The tests outside the fixture check key-size errors and that
 * the default engine follows hardware availability.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "crypto_test_support.hpp"
#include "sdf/infrastructure/aes_cbc.hpp"

namespace {

using sdf::domain::ByteSpan;
using sdf::domain::ByteVector;
using sdf::infrastructure::AesCbcDecryptor;
using sdf::infrastructure::AesEngine;
using sdf::testing::FromHex;
using sdf::testing::ToHex;

// One recorded case as hex key, hex IV and hex ciphertext; the included table supplies an array of
// these as kAesVectors and the shared plaintext as kAesPlainHex.
struct AesVector {
    const char* key;
    const char* iv;
    const char* cipher;
};
#include "data/aes_vectors.inc"

// Default IV for Make and for the key-size tests; it is value-initialised, so every byte is zero.
const AesCbcDecryptor::Block kZeroIv{};

// Decodes hex into an IV block. Any decoded length other than the block size throws
// invalid_argument before copying, so a short vector entry cannot pass with trailing zero bytes.
AesCbcDecryptor::Block Iv(const std::string& hex) {
    ByteVector bytes = FromHex(hex);
    AesCbcDecryptor::Block iv{};
    if (bytes.size() != iv.size()) throw std::invalid_argument("IV must be 16 bytes");
    std::copy(bytes.begin(), bytes.end(), iv.begin());
    return iv;
}

// Runs f and returns the what() text of an invalid_argument it throws, or a fixed marker if it
// returns normally, so a failed expectation shows a readable value; other exception types pass
// through to the test.
template <typename F>
std::string MessageOf(F&& f) {
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "<no invalid_argument>";
}

// Every test runs on both engines.
class AesEngineTest : public ::testing::TestWithParam<AesEngine> {
protected:
    // Skipping here stops the kAesNi instance before any test body constructs a decryptor for that
    // engine.
    void SetUp() override {
        if (GetParam() == AesEngine::kAesNi && !AesCbcDecryptor::AesNiAvailable()) {
            GTEST_SKIP() << "this CPU or build has no AES-NI";
        }
    }
    // Builds a decryptor for the fixture's engine and fails the test if the constructor ends up on
    // a different engine; the decryptor is returned by value.
    AesCbcDecryptor Make(const ByteVector& key, const AesCbcDecryptor::Block& iv = kZeroIv) const {
        AesCbcDecryptor aes(ByteSpan(key), iv, GetParam());
        EXPECT_EQ(aes.Engine(), GetParam());
        return aes;
    }
};

// FIPS 197 Appendix B and C.1/C.3: single blocks under 128- and 256-bit keys.
TEST_P(AesEngineTest, Fips197KnownAnswers) {
    struct Case {
        const char* key;
        const char* plain;
        const char* cipher;
        // Expected round count, 10 for the 16-byte keys and 14 for the 32-byte key, checked
        // through Rounds().
        int rounds;
    };
    const Case cases[] = {
        {"2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734", "3925841d02dc09fbdc118597196a0b32", 10},
        {"000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff", "69c4e0d86a7b0430d8cdb78070b4c55a", 10},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "00112233445566778899aabbccddeeff",
         "8ea2b7ca516745bfeafc49904b496089", 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        AesCbcDecryptor aes = Make(FromHex(c.key));
        EXPECT_EQ(aes.Rounds(), c.rounds);
        ByteVector block = FromHex(c.cipher);
        ByteVector out(16);
        // Decrypts into a separate buffer first and then into the input buffer itself, so both the
        // distinct and the aliased output cases are checked.
        aes.DecryptBlock(block.data(), out.data());
        EXPECT_EQ(ToHex(out), c.plain);
        aes.DecryptBlock(block.data(), block.data());  // in place
        EXPECT_EQ(ToHex(block), c.plain);
        // One block under a zero IV is the block cipher itself.
        EXPECT_EQ(ToHex(aes.Decrypt(FromHex(c.cipher))), c.plain);
    }
}

// Vectors made by the `cryptography` package: both key sizes, 0 to 17 blocks
// and longer messages up to a page, random keys and IVs.
TEST_P(AesEngineTest, MatchesIndependentImplementation) {
    const ByteVector plain = FromHex(kAesPlainHex);
    for (const AesVector& v : kAesVectors) {
        const ByteVector cipher = FromHex(v.cipher);
        SCOPED_TRACE(std::string(v.key) + " length " + std::to_string(cipher.size()));
        const AesCbcDecryptor aes = Make(FromHex(v.key), Iv(v.iv));
        // The expected plaintext is the first cipher.size() bytes of the shared plaintext, so the
        // table stores that plaintext only once.
        const ByteVector expected(plain.begin(), plain.begin() + static_cast<std::ptrdiff_t>(cipher.size()));

        EXPECT_EQ(aes.Decrypt(cipher), expected);
        // Again from the same decryptor, now in place: every call restarts
        // from the IV, and in-place output never clobbers a ciphertext block
        // that is still needed for chaining.
        ByteVector inPlace = cipher;
        aes.DecryptInto(ByteSpan(inPlace), inPlace.data());
        EXPECT_EQ(inPlace, expected);
    }
}

// In CBC, plaintext block 1 is D(C1) xor C0. Flipping bits in ciphertext block 0 therefore flips
// the same bits in plaintext block 1 and garbles plaintext block 0: byte 5 xor 0x41 shows up at 16
// + 5 = 21.
TEST_P(AesEngineTest, ChainingAlterationPropagatesAsCbcDoes) {
    const ByteVector key = FromHex("000102030405060708090a0b0c0d0e0f");
    AesCbcDecryptor aes = Make(key);
    ByteVector cipher(32);
    // Ciphertext bytes are i * 13 mod 256. Any content works here, because only the difference
    // between the two decryptions is checked.
    for (std::size_t i = 0; i < cipher.size(); ++i) cipher[i] = static_cast<std::uint8_t>(i * 13);
    ByteVector base = aes.Decrypt(cipher);
    cipher[5] ^= 0x41;
    ByteVector changed = aes.Decrypt(cipher);
    // Block 1 of the plaintext differs in exactly the flipped bits.
    for (std::size_t i = 16; i < 32; ++i) EXPECT_EQ(changed[i] ^ base[i], i == 21 ? 0x41 : 0) << i;
    EXPECT_NE(ByteVector(changed.begin(), changed.begin() + 16), ByteVector(base.begin(), base.begin() + 16));
}

// Empty input decrypts to empty output. Lengths that are not a multiple of 16 throw the same
// message from Decrypt and from DecryptInto, while 4080 bytes (255 blocks) is accepted; 4081 is
// one byte past that.
TEST_P(AesEngineTest, LengthErrors) {
    AesCbcDecryptor aes = Make(ByteVector(32, 7));
    EXPECT_TRUE(aes.Decrypt(ByteVector{}).empty());
    for (std::size_t n : {1u, 15u, 17u, 4081u}) {
        ByteVector data(n);
        EXPECT_EQ(MessageOf([&] { aes.Decrypt(data); }), "AES-CBC ciphertext length must be a multiple of 16 bytes") << n;
        EXPECT_EQ(MessageOf([&] { aes.DecryptInto(data, data.data()); }),
                  "AES-CBC ciphertext length must be a multiple of 16 bytes")
            << n;
    }
    EXPECT_EQ(aes.Decrypt(ByteVector(4080)).size(), 4080u);
}

// Instances are named Portable and AesNi; the AesNi instance still runs where the hardware is
// missing, but SetUp skips it.
INSTANTIATE_TEST_SUITE_P(CryptoAes, AesEngineTest, ::testing::Values(AesEngine::kPortable, AesEngine::kAesNi),
                         [](const ::testing::TestParamInfo<AesEngine>& info) {
                             return info.param == AesEngine::kPortable ? std::string("Portable") : std::string("AesNi");
                         });

// Only 16- and 32-byte keys are accepted; 24 bytes is rejected as well, so 192-bit keys lie
// outside what the decryptor supports.
TEST(CryptoAes, KeySizeErrors) {
    for (std::size_t n : {0u, 15u, 24u, 31u, 33u, 64u}) {
        ByteVector key(n, 1);
        EXPECT_EQ(MessageOf([&] { AesCbcDecryptor aes(ByteSpan(key), kZeroIv); }),
                  "AesCbcDecryptor supports only 128-bit or 256-bit keys")
            << n;
    }
}

// Without an explicit engine, the constructor picks kAesNi exactly when AesNiAvailable() is true.
TEST(CryptoAes, DefaultEngineIsHardwareWhenAvailable) {
    ByteVector key(16, 3);
    AesCbcDecryptor aes(ByteSpan(key), kZeroIv);
    EXPECT_EQ(aes.Engine(), AesCbcDecryptor::AesNiAvailable() ? AesEngine::kAesNi : AesEngine::kPortable);
}

}  // namespace
