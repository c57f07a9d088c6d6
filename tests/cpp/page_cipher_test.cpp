/*
 * Checks the page cipher of encrypted .sdf files against generated vectors and, when they are
 * present, against real files. Each vector is written into a three-page temporary file. Page 0 is
 * patterned and carries the mode, salt and check block. Page 1 is a data page enciphered from byte
 * 16 on, or a clear patterned page. Page 2 is a clear page of type 0x2F. The cipher is built from
 * the raw first page and the password, then handed to FileStorage, which must refuse a wrong
 * password at construction and otherwise return decrypted pages. Further tests pin the password
 * length rule, the refused modes, which page types are enciphered, and the size checks on pages.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "crypto_test_support.hpp"
#include "sdf/domain/exceptions.hpp"
#include "sdf/infrastructure/aes_cbc.hpp"
#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/sdf_page_cipher.hpp"
#include "test_support.hpp"

namespace {

using sdf::testing::MessageOf;

using sdf::domain::ByteSpan;
using sdf::domain::ByteVector;
using sdf::domain::EncryptionMode;
using sdf::domain::InvalidPasswordException;
using sdf::domain::UnsupportedEncryptionModeException;
using sdf::infrastructure::FileStorage;
using sdf::infrastructure::ReadFirstPageRaw;
using sdf::parsing::SdfPageCipher;
using sdf::testing::FromHex;
using sdf::testing::PutU32;
using sdf::testing::TempFile;
using sdf::testing::ToHex;

// One generated case; every text field is hex, decoded with FromHex or Text before use.
struct CipherVector {
    int mode;
    const char* password;  // UTF-8, hex
    bool utf16Form;        // written with the UTF-16LE form instead of widened bytes
    // Compared with PasswordForm(), and, padded or cut to 96 bytes, with bytes 76..171 of the
    // decrypted page 0.
    const char* form;
    const char* salt0;
    const char* hash0;
    const char* key0;
    // The 96 bytes that Page0 places at offset 76 of page 0.
    const char* checkBlock;
    const char* pageSalt;    // "" when the case has no enciphered page
    const char* pageCipher;  // bytes 16..4095 of that page as stored
};
#include "data/page_cipher_vectors.inc"

// Every page built here and every slice bound assumes this size.
constexpr std::size_t kPage = 4096;

// Decodes hex into raw bytes held in a std::string, so non-ASCII passwords reach the cipher as
// their exact UTF-8 bytes.
std::string Text(const char* hex) {
    ByteVector b = FromHex(hex);
    return std::string(b.begin(), b.end());
}

// The plaintext of the enciphered page of a vector (see make_cipher_vectors.py).
ByteVector PlainDataPage(const ByteVector& salt) {
    ByteVector page(kPage, 0);
    std::copy(salt.begin(), salt.end(), page.begin());
    // Written little-endian as 0x00400406: byte 6 becomes 0x40, whose high nibble 4 marks the page
    // as enciphered, and bits 0-15 hold 1030.
    PutU32(page, 4, 0x00400000u | 1030u);
    // Bytes 16..4095 are the part the cipher covers; the pattern makes any misplaced or partial
    // decryption show.
    for (std::size_t i = 16; i < kPage; ++i) page[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return page;
}

// A page of the given type byte with patterned content (salt 5 6 7 8).
ByteVector PatternPage(std::uint8_t type) {
    ByteVector page(kPage);
    for (std::size_t i = 0; i < kPage; ++i) page[i] = static_cast<std::uint8_t>(i * 11 + 5);
    // Little-endian, 0x08070605 puts bytes 5, 6, 7, 8 at offsets 0..3, the four bytes the page key
    // is derived from in TypeNibbleDecidesWhatIsEnciphered.
    PutU32(page, 0, 0x08070605u);
    // The type lands in byte 6, so type >> 4 is the nibble that decides encipherment; 1031 fills
    // bits 0-15.
    PutU32(page, 4, (static_cast<std::uint32_t>(type) << 16) | 1031u);
    return page;
}

ByteVector Page0(std::uint32_t mode, const ByteVector& salt, const ByteVector& check) {
    ByteVector page(kPage);
    // The filler i*3+1 lets the tests tell bytes the cipher must leave alone (0..75 and 172 on)
    // from the check block.
    for (std::size_t i = 0; i < kPage; ++i) page[i] = static_cast<std::uint8_t>(i * 3 + 1);
    std::copy(check.begin(), check.end(), page.begin() + 76);
    // Mode as a u32 at 184, salt from 188: the 191-byte page 0 in PagesOfTheWrongSizeAreRefused
    // stops one byte short of a 4-byte salt.
    PutU32(page, 184, mode);
    std::copy(salt.begin(), salt.end(), page.begin() + 188);
    return page;
}

// Stored file of a vector: page 0, the enciphered page (or a clear one), and a
// page of type 0x2F, which is stored in clear.
ByteVector StoredFile(const CipherVector& v) {
    ByteVector file = Page0(static_cast<std::uint32_t>(v.mode), FromHex(v.salt0), FromHex(v.checkBlock));
    ByteVector page1 = PatternPage(0x20);
    // An empty pageSalt means no enciphered page: page 1 stays a clear pattern page of type 0x20,
    // and OpensAndDecrypts does not check it.
    if (*v.pageSalt != '\0') {
        page1 = PlainDataPage(FromHex(v.pageSalt));
        ByteVector cipher = FromHex(v.pageCipher);
        // Only bytes 16 on are replaced by the stored ciphertext; bytes 0..15 keep the salt and
        // type word in clear.
        std::copy(cipher.begin(), cipher.end(), page1.begin() + 16);
    }
    file.insert(file.end(), page1.begin(), page1.end());
    ByteVector page2 = PatternPage(0x2F);
    file.insert(file.end(), page2.begin(), page2.end());
    return file;
}

ByteVector Slice(ByteSpan bytes, std::size_t from, std::size_t to) {
    // Copies [from, to), turning spans from the storage or the cipher into vectors that gtest can
    // compare and print.
    return ByteVector(bytes.begin() + from, bytes.begin() + to);
}

// The password without its last character ("x" for the empty password):
// wrong, and still within the length limit.
std::string WrongPassword(std::string pw) {
    // The empty password has no last character to drop, so a one-letter password serves as the
    // wrong one.
    if (pw.empty()) return "x";
    while (!pw.empty() && (static_cast<std::uint8_t>(pw.back()) & 0xC0) == 0x80) pw.pop_back();
    pw.pop_back();
    return pw;
}

class PageCipherVectors : public ::testing::TestWithParam<std::size_t> {
protected:
    // GetParam is a plain index into kCipherVectors, as produced by the Range in the instantiation
    // below.
    const CipherVector& V() const { return kCipherVectors[GetParam()]; }
};

// Files written by the test writer (AES from the `cryptography` package):
// modes 2, 3 and 4, ASCII and non-ASCII passwords in both 16-bit forms.
TEST_P(PageCipherVectors, OpensAndDecrypts) {
    const CipherVector& v = V();
    SCOPED_TRACE("mode " + std::to_string(v.mode) + " password " + v.password);
    TempFile file(StoredFile(v));
    const ByteVector raw0 = ReadFirstPageRaw(file.Path());
    // The cipher reads mode, salt and check block from the raw, still enciphered first page; the
    // password is passed as its decoded UTF-8 bytes.
    auto cipher = std::make_shared<SdfPageCipher>(ByteSpan(raw0), Text(v.password));

    EXPECT_EQ(cipher->Mode(), static_cast<EncryptionMode>(v.mode));
    EXPECT_TRUE(cipher->VerifyPassword());
    EXPECT_EQ(ToHex(cipher->PasswordForm()), v.form);
    const ByteVector salt0 = FromHex(v.salt0);
    EXPECT_EQ(ToHex(cipher->HashPasswordWith(salt0)), v.hash0);
    EXPECT_EQ(ToHex(cipher->DeriveKey(salt0)), v.key0);

    // With the cipher given, FileStorage decrypts the pages it returns; in page 0 only bytes
    // 76..171 may differ from the raw page.
    FileStorage storage(file.Path(), cipher);
    ByteVector expectedCheck = FromHex(v.form);
    expectedCheck.resize(96, 0);  // zero-filled, or cut to 96 bytes
    const ByteVector page0 = Slice(storage.PageBytes(0), 0, kPage);
    EXPECT_EQ(Slice(page0, 76, 172), expectedCheck);
    EXPECT_EQ(Slice(page0, 0, 76), Slice(raw0, 0, 76));
    EXPECT_EQ(Slice(page0, 172, kPage), Slice(raw0, 172, kPage));
    // Page 0 is decrypted from the check block and salt kept at construction.
    EXPECT_EQ(Slice(cipher->DecryptPage0(ByteVector(kPage, 0)), 76, 172), expectedCheck);

    if (*v.pageSalt != '\0') {
        const ByteVector page1 = Slice(storage.PageBytes(1), 0, kPage);
        EXPECT_EQ(page1, PlainDataPage(FromHex(v.pageSalt)));
    }
    // Type 0x2F has high nibble 2, so page 2 must come back byte for byte as written.
    EXPECT_EQ(Slice(storage.PageBytes(2), 0, kPage), PatternPage(0x2F));
}

TEST_P(PageCipherVectors, WrongPasswordIsRefused) {
    const CipherVector& v = V();
    TempFile file(StoredFile(v));
    const ByteVector raw0 = ReadFirstPageRaw(file.Path());
    const std::string wrong = WrongPassword(Text(v.password));
    SCOPED_TRACE("wrong password " + ToHex(wrong));
    auto cipher = std::make_shared<SdfPageCipher>(ByteSpan(raw0), wrong);
    EXPECT_FALSE(cipher->VerifyPassword());
    // FileStorage verifies the password in its constructor, so building it is enough to fail; the
    // message and the exception type are checked separately.
    EXPECT_EQ(MessageOf([&] { FileStorage storage(file.Path(), cipher); }), "password verification failed");
    EXPECT_THROW(FileStorage(file.Path(), cipher), InvalidPasswordException);
}

INSTANTIATE_TEST_SUITE_P(PageCipher, PageCipherVectors,
                         ::testing::Range<std::size_t>(0, sizeof kCipherVectors / sizeof kCipherVectors[0]),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             const CipherVector& v = kCipherVectors[info.param];
                             // Case names carry the index, mode and password form, so a failing
                             // case names what it covers.
                             return "Case" + std::to_string(info.param) + "Mode" + std::to_string(v.mode) +
                                    (v.utf16Form ? "Utf16Form" : "WidenedForm");
                         });

// The limit is 40 UTF-16 code units; a password that is not UTF-8 counts
// bytes. Page 0 says mode 0, so a password that passes the length check is
// refused for the mode instead: the length is checked first.
TEST(PageCipher, PasswordLengthLimit) {
    auto repeat = [](const std::string& s, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += s;
        return out;
    };
    struct Case {
        std::string password;
        bool tooLong;
    };
    const Case cases[] = {
        {"", false},
        {std::string(40, 'a'), false},
        {std::string(41, 'a'), true},
        {repeat("\xd0\x96", 21), false},        // 21 Cyrillic letters, 42 UTF-8 bytes
        {repeat("\xd0\x96", 41), true},
        {repeat("\xe4\xb8\xad", 40), false},    // 40 CJK characters, 120 bytes
        {repeat("\xf0\x9f\x98\x80", 20), false},  // 20 astral characters = 40 units
        {repeat("\xf0\x9f\x98\x80", 20) + "a", true},
        {std::string(40, '\xff'), false},       // not UTF-8: bytes
        {std::string(41, '\xff'), true},
        {repeat("\xed\xa0\x80", 14), true},     // encoded surrogates are not UTF-8: 42 bytes
    };
    const ByteVector page0 = Page0(0, ByteVector(4, 1), ByteVector(96, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(ToHex(c.password));
        // Both outcomes throw from the constructor, so only the message returned by MessageOf
        // tells a too-long password from a refused mode.
        std::string message = MessageOf([&] { SdfPageCipher cipher(ByteSpan(page0), c.password); });
        if (c.tooLong) {
            EXPECT_EQ(message, "password exceeds maximum supported length");
            EXPECT_THROW(SdfPageCipher(ByteSpan(page0), c.password), sdf::domain::InvalidPasswordException);
        } else {
            EXPECT_EQ(message, "unsupported .sdf encryption mode: 0");
        }
    }
}

TEST(PageCipher, ModesWithoutAesAreRefused) {
    // 4294967295 is the largest u32 and checks that the mode is printed unsigned and kept whole by
    // Mode().
    for (std::uint32_t mode : {0u, 1u, 5u, 7u, 4294967295u}) {
        const ByteVector page0 = Page0(mode, ByteVector(4, 1), ByteVector(96, 0));
        try {
            SdfPageCipher cipher(ByteSpan(page0), "pw");
            ADD_FAILURE() << "mode " << mode << " accepted";
        } catch (const UnsupportedEncryptionModeException& e) {
            EXPECT_EQ(std::string(e.what()), "unsupported .sdf encryption mode: " + std::to_string(mode));
            EXPECT_EQ(static_cast<std::uint32_t>(e.Mode()), mode);
        }
    }
}

// The engine's own page-0 key of a mode-2 file (salt 1d72e622, password
// arcanecode), known independently of any code here.
TEST(PageCipher, Mode2KeyMatchesTheEngine) {
    const ByteVector salt = FromHex("1d72e622");
    const ByteVector page0 = Page0(2, salt, ByteVector(96, 0));
    SdfPageCipher cipher(ByteSpan(page0), "arcanecode");
    // For this mode the key is 16 bytes, 32 hex digits; only the length of the hash is checked,
    // since its bytes are not pinned here.
    EXPECT_EQ(ToHex(cipher.DeriveKey(salt)), "d2c2e2e9a069415273eda1cf18a14062");
    EXPECT_EQ(cipher.HashPasswordWith(salt).size(), 20u);
}

// Bits 20-23 of u32@4 (the high nibble of the type byte) decide: 0, 1, 2 are
// stored in clear, anything above is enciphered from byte 16 on.
TEST(PageCipher, TypeNibbleDecidesWhatIsEnciphered) {
    for (const CipherVector& v : kCipherVectors) {
        // Only mode 3 and 4 vectors are used; the others are skipped.
        if (v.mode != 3 && v.mode != 4) continue;
        SCOPED_TRACE("mode " + std::to_string(v.mode));
        const ByteVector page0 = Page0(static_cast<std::uint32_t>(v.mode), FromHex(v.salt0), FromHex(v.checkBlock));
        SdfPageCipher cipher(ByteSpan(page0), Text(v.password));
        // 0x2F shows that only the high nibble counts, since it stays clear despite its low
        // nibble; 0x30 is the first enciphered type.
        for (std::uint8_t type : {0x00, 0x10, 0x20, 0x2F, 0x30, 0x40, 0x60, 0xFF}) {
            SCOPED_TRACE("type " + std::to_string(type));
            const ByteVector stored = PatternPage(type);
            // The expected plaintext below is built without the page number, so the result must
            // depend only on the page bytes.
            const ByteVector plain = cipher.DecryptPage(5, stored);
            ASSERT_EQ(plain.size(), kPage);
            // The in-place form must give the same bytes as the copying DecryptPage.
            ByteVector inPlace = stored;
            cipher.DecryptPageInPlace(5, inPlace.data());
            EXPECT_EQ(inPlace, plain);
            if (type >> 4 <= 2) {
                EXPECT_EQ(plain, stored);
                continue;
            }
            EXPECT_EQ(Slice(plain, 0, 16), Slice(stored, 0, 16));
            // The page key comes from the page's first four bytes, the 5 6 7 8 written by
            // PatternPage.
            const ByteVector key = cipher.DeriveKey(ByteSpan(stored.data(), 4));
            EXPECT_EQ(key.size(), v.mode == 3 ? 16u : 32u);
            sdf::infrastructure::AesCbcDecryptor aes(ByteSpan(key), {});
            // Bytes 16..4095 are one AES-CBC run with that key; 4080 bytes is exactly 255 blocks
            // of 16, so no padding comes into play.
            EXPECT_EQ(Slice(plain, 16, kPage), aes.Decrypt(ByteSpan(stored.data() + 16, kPage - 16)));
        }
    }
}

TEST(PageCipher, PagesOfTheWrongSizeAreRefused) {
    const CipherVector& v = kCipherVectors[0];
    const ByteVector page0 = Page0(static_cast<std::uint32_t>(v.mode), FromHex(v.salt0), FromHex(v.checkBlock));
    SdfPageCipher cipher(ByteSpan(page0), Text(v.password));
    // DecryptPage refuses 4080 bytes, the enciphered part alone, because it takes a whole page.
    EXPECT_THROW(cipher.DecryptPage(1, ByteVector(4080)), std::invalid_argument);
    EXPECT_THROW(cipher.DecryptPage0(ByteVector(100)), std::invalid_argument);
    EXPECT_THROW(SdfPageCipher(ByteSpan(page0.data(), 191), "pw"), std::invalid_argument);
}

// Files encrypted by the engine itself.
struct RealFile {
    const char* name;
    const char* password;
    EncryptionMode mode;
};

class PageCipherRealFiles : public ::testing::TestWithParam<RealFile> {};

TEST_P(PageCipherRealFiles, PasswordOpensAndPagesDecryptToWellFormedPages) {
    const RealFile& f = GetParam();
    const std::string path = std::string(SDFKIT_REALDATA_DIR) + "/" + f.name;
    // Without the file at this path the test is skipped rather than failed.
    if (!std::ifstream(path).good()) GTEST_SKIP() << "real .sdf files are not available";

    const ByteVector raw0 = ReadFirstPageRaw(path);
    auto cipher = std::make_shared<SdfPageCipher>(ByteSpan(raw0), f.password);
    EXPECT_EQ(cipher->Mode(), f.mode);
    ASSERT_TRUE(cipher->VerifyPassword());
    FileStorage storage(path, cipher);

    std::size_t dataPagesWithRows = 0;
    for (std::uint64_t n = 1; n < storage.PageCount(); ++n) {
        ByteSpan page = storage.PageBytes(n);
        // Only type 0x40 pages are checked, since they are the ones with this slot layout.
        if (page[6] != 0x40) continue;  // data pages: slot array at the end of the page
        // The low 12 bits of u32@20 give the slot count; slot j is the 4 bytes at 4092 - 4j,
        // counting back from the page end.
        const unsigned count = sdf::infrastructure::ReadUInt32LE(page, 20) & 0xFFF;
        ASSERT_LE(4u * count, kPage - 24) << "page " << n;
        for (unsigned j = 0; j < count; ++j) {
            const std::uint32_t entry = sdf::infrastructure::ReadUInt32LE(page, kPage - 4 - 4 * j);
            // A slot holds an offset in bits 0-11 and a length in bits 12-23, past the 24-byte
            // header, and the row must end before the slot array: with 2 slots, by byte 4088.
            EXPECT_LE(24 + (entry & 0xFFF) + ((entry >> 12) & 0xFFF), kPage - 4 * count)
                << "page " << n << " slot " << j;
        }
        if (count > 0) ++dataPagesWithRows;
    }
    // Misdecrypted pages would not keep this layout, so at least one well-formed data page with
    // rows shows the pages decrypted.
    EXPECT_GT(dataPagesWithRows, 0u);

    // Appending x gives a password that differs from the right one yet stays within the length
    // limit.
    auto wrong = std::make_shared<SdfPageCipher>(ByteSpan(raw0), std::string(f.password) + "x");
    EXPECT_THROW(FileStorage(path, wrong), InvalidPasswordException);
}

INSTANTIATE_TEST_SUITE_P(PageCipher, PageCipherRealFiles,
                         ::testing::Values(RealFile{"busstation_enc.sdf", "boj007", EncryptionMode::AES128_SHA256},
                                           RealFile{"naplatabus_obj_enc35.sdf", "arcanecode",
                                                    EncryptionMode::AES128_SHA1},
                                           RealFile{"gmi_copy_enc40_decimal.sdf", "m1d1@",
                                                    EncryptionMode::AES128_SHA256}),
                         [](const ::testing::TestParamInfo<RealFile>& info) {
                             std::string name;
                             // The name is built from the alphanumeric characters before the first
                             // dot, since test names allow no punctuation.
                             for (const char* p = info.param.name; *p != '.'; ++p) {
                                 if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
                             }
                             return name;
                         });

TEST(PageCipher, RealMode2CatalogPage) {
    const std::string path = std::string(SDFKIT_REALDATA_DIR) + "/naplatabus_obj_enc35.sdf";
    if (!std::ifstream(path).good()) GTEST_SKIP() << "real .sdf files are not available";
    const ByteVector raw0 = ReadFirstPageRaw(path);
    FileStorage storage(path, std::make_shared<SdfPageCipher>(ByteSpan(raw0), "arcanecode"));
    // Page 3 of this file must come back as a data page owned by the catalog, owner byte 16 being
    // 3.
    ByteSpan page3 = storage.PageBytes(3);
    EXPECT_EQ(page3[6], 0x40);
    EXPECT_EQ(page3[16], 3);  // owner: the catalog
}

}  // namespace
