/*
 * Checks SHA-1, SHA-256 and SHA-512 against fixed digests, hashing each message in one table with
 * all three functions. The messages are short text, a million repeated bytes and generated
 * patterns whose lengths sit on either side of a padding boundary. Digests are compared as
 * lowercase hex through the shared ToHex helper.
 */
#include <gtest/gtest.h>

#include <string>

#include "crypto_test_support.hpp"
#include "sdf/infrastructure/sha.hpp"

namespace {

using sdf::domain::ByteSpan;
using sdf::domain::ByteVector;
using sdf::testing::ToHex;

// Copies the string's characters without any terminator, so Bytes("") is empty.
ByteVector Bytes(const std::string& s) { return ByteVector(s.begin(), s.end()); }

// Message of n bytes, byte i = (37 i + 11) mod 256.
ByteVector Pattern(std::size_t n) {
    ByteVector m(n);
    // The uint8_t cast wraps the product, which gives the mod 256: byte 7 is 7 * 37 + 11 = 270,
    // stored as 14.
    for (std::size_t i = 0; i < n; ++i) m[i] = static_cast<std::uint8_t>(i * 37 + 11);
    return m;
}

// One message with its expected hex digest for each of the three functions; the name labels
// failures through SCOPED_TRACE.
struct ShaCase {
    const char* name;
    ByteVector message;
    const char* sha1;
    const char* sha256;
    const char* sha512;
};

// FIPS 180-4 example messages, then lengths on both sides of where the
// padding needs a second block (55/64 bytes for SHA-1 and SHA-256, 111/128
// for SHA-512; the 448- and 896-bit messages are the other side).
std::vector<ShaCase> Cases() {
    // SHA-1 and SHA-256 append a 0x80 byte and an 8-byte length, so 55 bytes fills one 64-byte
    // block exactly, while the 56-byte "448 bits" message and the 64-byte one need two blocks.
    // SHA-512 uses a 16-byte length in 128-byte blocks, so 111 bytes fits one block and 112 or 128
    // bytes need two. The table is rebuilt on each call, million-byte message included.
    return {
        {"empty", Bytes(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709",
         "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {"abc", Bytes("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d",
         "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
         "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f"},
        {"448 bits", Bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1",
         "204a8fc6dda82f0a0ced7beb8e08a41657c16ef468b228a8279be331a703c33596fd15c13b1b07f9aa1d3bea57789ca031ad85c7a71dd70354ec631238ca3445"},
        {"896 bits",
         Bytes("abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"),
         "a49b2446a02c645bf419f995b67091253a04a259",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1",
         "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909"},
        {"million a", ByteVector(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0",
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49aa2e4eadb217ad8cc09b"},
        {"55 bytes", Pattern(55), "c4622048cfef59b72875839ee7ae1cbcf55e7658",
         "2900465fcb533e05a158fd2b3be0e5e3b03740d83060aa3580e0d98a96bf2384",
         "2fd061a12ae849786141611e02a18ad9dad5d1cf6980f67fd4021fe369e4fef874548e9e5146e53622a919b3dcbd652f9abdd9578c4bd0c8e28d38008ea922b5"},
        {"64 bytes", Pattern(64), "a334b47180c61fd522f99905ec02c36f9e848211",
         "94eb5de4943613fd048dc93393ab06877405faa39c11f53e9386083339833e7e",
         "be7cccdacc7551d40828f4f3568f741a224ec5e5274ca547e06ad5dc8313456706033259aa46937a061bc30f9913597e0b591c6492da5334e9148bbb91ce805b"},
        {"111 bytes", Pattern(111), "aa138368b05cd08f2e4c0d7ef9be54552bb00f7f",
         "aeca4f5a02aead30b044df2ce00b97f2f4874c25352eaa1916a1831819dcc3dd",
         "4d1db900250c96436052fbca79c13acbf378aad9c35b87d94c3803264df61fd22cbd327c8938d024db372abf4208934ee09367d571d6c670bf74ee07b83e7506"},
        {"128 bytes", Pattern(128), "3b1953091899492377f686c266b81d84b5d40f70",
         "0aedd4856f8eba0963627336ad5144a9a7dbe12498e6066f0165fc97d8ddee4c",
         "0b4815d35f9d07b1a30de2790e1be2a720234295cd7b4d9e9af51719ff90019f1fe6d4e402a7dcc4177085023dc460ab743dad9b2c1dda42662bda5d3b2e155b"},
    };
}

TEST(CryptoSha, KnownAnswers) {
    for (const ShaCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        // A single span over the message serves all three hash calls.
        ByteSpan message(c.message);
        EXPECT_EQ(ToHex(sdf::infrastructure::Sha1(message)), c.sha1);
        EXPECT_EQ(ToHex(sdf::infrastructure::Sha256(message)), c.sha256);
        EXPECT_EQ(ToHex(sdf::infrastructure::Sha512(message)), c.sha512);
    }
}

}  // namespace
