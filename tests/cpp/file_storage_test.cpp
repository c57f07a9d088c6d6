/*
 * Tests the page reader behind .sdf files. FileStorage splits a file into 4096-byte pages and
 * hands each one out by number through one reused view. It applies an optional page cipher, but
 * only after the cipher's password check passes. It refuses short, missing and non-regular paths
 * with messages built from the path. The file also checks that the encryption mode can be read
 * from the first page without a FileStorage, and checks the little-endian field readers. Each test
 * builds its file with TempFile and Pages, whose marker byte tells which page a read returned.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "sdf/domain/exceptions.hpp"
#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/infrastructure/little_endian.hpp"
#include "sdf/parsing/file_header.hpp"
#include "test_support.hpp"

namespace {

using sdf::testing::MessageOf;

using namespace sdf;
using sdf::testing::TempFile;

// Page p holds p + 1 at offset 100 and zero everywhere else, so page 0 reads 1 there and page 2
// reads 3. Reading the wrong page shows up as a wrong marker.
domain::ByteVector Pages(std::size_t count) {
    domain::ByteVector bytes(count * 4096);
    for (std::size_t p = 0; p < count; ++p) bytes[p * 4096 + 100] = static_cast<std::uint8_t>(p + 1);
    return bytes;
}

// A cipher whose password check returns the flag it was built with. Its decryption copies the page
// and flips every bit of byte 0, so a page that went through it reads 0xFF there instead of 0.
class FixedCipher final : public domain::IPageCipher {
public:
    explicit FixedCipher(bool ok) : ok_(ok) {}
    bool VerifyPassword() const override { return ok_; }
    domain::ByteVector DecryptPage(std::uint64_t, domain::ByteSpan page) const override {
        domain::ByteVector out = page.ToVector();
        out[0] ^= 0xFF;
        return out;
    }

private:
    bool ok_;
};

// Three pages give a count of 3. Page number 3 is one past the last page, so it must throw
// out_of_range with this fixed message.
TEST(FileStorage, PagesByNumberAndRangeCheck) {
    TempFile file(Pages(3));
    infrastructure::FileStorage storage(file.Path());
    EXPECT_EQ(storage.PageCount(), 3u);
    for (std::uint64_t p = 0; p < 3; ++p) {
        auto page = storage.PageBytes(p);
        ASSERT_EQ(page.size(), 4096u);
        EXPECT_EQ(page[100], p + 1);
    }
    EXPECT_THROW(storage.PageBytes(3), std::out_of_range);
    EXPECT_EQ(MessageOf([&] { storage.PageBytes(3); }), "page number out of range");
}

// Both results point at the same buffer, and the second read overwrote it: the first view now
// shows page 1's marker, 2. A caller must copy a page before asking for another.
TEST(FileStorage, ViewIsReusedByTheNextRead) {
    TempFile file(Pages(2));
    infrastructure::FileStorage storage(file.Path());
    auto first = storage.PageBytes(0);
    auto second = storage.PageBytes(1);
    EXPECT_EQ(first.data(), second.data());
    EXPECT_EQ(first[100], 2);
}

// An empty file opens with zero pages. A 4095-byte file, one byte short of a page, is refused with
// a runtime_error that names the path.
TEST(FileStorage, SizeErrors) {
    TempFile empty(domain::ByteVector{});
    infrastructure::FileStorage storage(empty.Path());
    EXPECT_EQ(storage.PageCount(), 0u);

    TempFile part(domain::ByteVector(4095, 0));
    EXPECT_EQ(MessageOf([&] { infrastructure::FileStorage s(part.Path()); }),
              "file is smaller than one page, not a valid .sdf: " + part.Path());
    EXPECT_THROW(infrastructure::FileStorage(part.Path()), std::runtime_error);
    // The size is checked before the password.
    EXPECT_EQ(MessageOf([&] { infrastructure::FileStorage s(part.Path(), std::make_shared<FixedCipher>(false)); }),
              "file is smaller than one page, not a valid .sdf: " + part.Path());

    // A missing path is reported with the system's error text appended after the path.
    const std::string missing = "/tmp/sdfkit-no-such-file.sdf";
    EXPECT_EQ(MessageOf([&] { infrastructure::FileStorage s(missing); }),
              "cannot open file: " + missing + ": No such file or directory");
}

// A copy cut off part-way through a page: its whole pages are read, each
// through the cipher, and the part of a page past them is counted apart.
TEST(FileStorage, FileEndingInsideAPageHandsOutItsWholePages) {
    // Tails of 1 and 4095 bytes are the shortest and longest that still leave exactly two whole
    // pages: files of 8193 and 12287 bytes both count 2 pages.
    for (const std::size_t extra : {std::size_t{1}, std::size_t{4095}}) {
        domain::ByteVector bytes = Pages(2);
        bytes.resize(bytes.size() + extra, 0x77);
        TempFile file(bytes);
        infrastructure::FileStorage storage(file.Path(), std::make_shared<FixedCipher>(true));
        ASSERT_EQ(storage.PageCount(), 2u) << extra;
        EXPECT_EQ(storage.TrailingBytes(), extra);
        EXPECT_EQ(storage.PageBytes(1)[100], 2) << extra;
        // Byte 0 only reads 0xFF because the cipher flipped it, so the cipher is applied to files
        // with a tail as well.
        EXPECT_EQ(storage.PageBytes(1)[0], 0xFF) << extra;
        // Asking for 64 pages from page 0 yields only the two whole pages, 8192 bytes, and leaves
        // out the tail.
        EXPECT_EQ(storage.PageRun(0, 64).size(), 2u * 4096u) << extra;
        EXPECT_THROW(storage.PageBytes(2), std::out_of_range) << extra;
    }
    TempFile whole(Pages(2));
    EXPECT_EQ(infrastructure::FileStorage(whole.Path()).TrailingBytes(), 0u);
}

// A rejected password fails the constructor with InvalidPasswordException. An accepted cipher is
// applied on every read, so page 1's byte 0 becomes 0xFF.
TEST(FileStorage, CipherIsVerifiedAndApplied) {
    TempFile file(Pages(2));
    EXPECT_THROW(infrastructure::FileStorage(file.Path(), std::make_shared<FixedCipher>(false)),
                 domain::InvalidPasswordException);
    EXPECT_EQ(MessageOf([&] { infrastructure::FileStorage s(file.Path(), std::make_shared<FixedCipher>(false)); }),
              "password verification failed");
    infrastructure::FileStorage storage(file.Path(), std::make_shared<FixedCipher>(true));
    EXPECT_EQ(storage.PageBytes(1)[0], 0xFF);
}

TEST(FileHeader, EncryptionModeWithoutOpening) {
    domain::ByteVector bytes = Pages(1);
    // The mode is the 32-bit little-endian value at byte 184 of the first page, read without
    // building a FileStorage.
    sdf::testing::PutU32(bytes, 184, 7);
    bytes.push_back(0);  // a size the storage would refuse
    TempFile file(bytes);
    EXPECT_EQ(static_cast<std::uint32_t>(parsing::ReadSdfEncryptionMode(file.Path())), 7u);

    // A 100-byte file is refused with the same message FileStorage gives, and ReadFirstPageRaw
    // reports a missing path the way the constructor does.
    TempFile short_file(domain::ByteVector(100, 0));
    EXPECT_EQ(MessageOf([&] { parsing::ReadSdfEncryptionMode(short_file.Path()); }),
              "file is smaller than one page, not a valid .sdf: " + short_file.Path());
    EXPECT_EQ(MessageOf([&] { infrastructure::ReadFirstPageRaw("/tmp/sdfkit-no-such-file.sdf"); }),
              "cannot open file: /tmp/sdfkit-no-such-file.sdf: No such file or directory");
}

TEST(LittleEndian, Readers) {
    // FF FF FF FF reads as -1 signed and 4294967295 unsigned. The 64-bit reads take bytes 0..7
    // lowest first, giving 0x3FF00000FFFFFFFF. Bytes 01 02 at offset 8 give 0x0201.
    const domain::ByteVector b{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0xF0, 0x3F, 0x01, 0x02};
    domain::ByteSpan s(b);
    EXPECT_EQ(infrastructure::ReadInt32LE(s, 0), -1);
    EXPECT_EQ(infrastructure::ReadUInt32LE(s, 0), 4294967295u);
    EXPECT_EQ(infrastructure::ReadUInt16LE(s, 8), 0x0201);
    EXPECT_EQ(infrastructure::ReadUInt64LE(s, 0), 0x3FF00000FFFFFFFFull);
    EXPECT_EQ(infrastructure::ReadInt64LE(s, 0), static_cast<std::int64_t>(0x3FF00000FFFFFFFFull));
    const domain::ByteVector one{0, 0, 0, 0, 0, 0, 0xF0, 0x3F};
    // Read lowest byte first, these bytes are 0x3FF0000000000000, the IEEE-754 bit pattern of 1.0.
    EXPECT_EQ(infrastructure::ReadDoubleLE(domain::ByteSpan(one), 0), 1.0);
    domain::ByteVector sixteen(16);
    for (int i = 0; i < 16; ++i) sixteen[i] = static_cast<std::uint8_t>(i);
    // The 16 bytes are copied in order, so slot i holds i; the first and last slots are checked.
    auto arr = infrastructure::ReadBytes16(domain::ByteSpan(sixteen), 0);
    EXPECT_EQ(arr[0], 0);
    EXPECT_EQ(arr[15], 15);
}

}  // namespace

namespace {

// Only a regular file is opened; anything else is refused at once with what it is.
TEST(FileStorage, RefusesWhatIsNotARegularFile) {
    // The process id in the name keeps test runs that happen at the same time from sharing one
    // fifo.
    const std::string fifo = ::testing::TempDir() + "sdfkit-fifo-" + std::to_string(::getpid()) + ".sdf";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string reason;
    };
    const Case cases[] = {
        {fifo, "not a regular file"},  // opening it plainly would wait for a writer forever
        {"/dev/zero", "not a regular file"},
        {"/", "is a directory"},
    };
    // Each path must give the same message from both the constructor and ReadFirstPageRaw.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const std::string expected = "cannot open file: " + c.path + ": " + c.reason;
        EXPECT_EQ(MessageOf([&] { infrastructure::FileStorage s(c.path); }), expected);
        EXPECT_EQ(MessageOf([&] { infrastructure::ReadFirstPageRaw(c.path); }), expected);
    }
    ::unlink(fifo.c_str());
}

}  // namespace
