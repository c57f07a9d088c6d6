// Large values: pointer forms, page-id lists, chunking and the fallbacks to
// an in-memory value.

#include <gtest/gtest.h>

#include <memory>

#include "rows_test_support.hpp"
#include "sdf/domain/lazy_lob.hpp"
#include "sdf/parsing/lob_chain_registry.hpp"
#include "sdf/parsing/page_directory.hpp"

namespace sdf::parsing {
namespace {

using domain::ByteSpan;
using domain::ByteVector;
using domain::LazyLob;
using testing::MemoryStorage;
using namespace testing::rows;

// Chunk k sits on lid kFirstLid + k at physical page k + 1, because page 0 is blank.
constexpr std::uint32_t kFirstLid = 2000;

// Byte i of a value.
std::uint8_t ValueByte(std::uint64_t i) { return static_cast<std::uint8_t>(i * 7 + (i >> 12)); }

// Byte i is i * 7 + (i >> 12), taken mod 256, so bytes change both within a chunk and between
// chunks. For example, byte 4096 is (28672 + 1) mod 256 = 1. A chunk read from the wrong place
// fails the comparison.
ByteVector ValueOf(std::uint64_t length) {
    ByteVector value(length);
    for (std::uint64_t i = 0; i < length; ++i) value[i] = ValueByte(i);
    return value;
}

// A file holding one value of `length` bytes on pages 1..n (lids kFirstLid..),
// and, when `withIndex`, an index page (type 0x90) listing them all.
struct LobFile {
    std::unique_ptr<MemoryStorage> storage;
    std::unique_ptr<LobChainRegistry> registry;
    std::vector<std::uint32_t> ids;
    std::uint32_t indexLid = 0;

    // The value is cut into kChunkSize pieces, 4080 bytes as the boundary cases show, and each
    // piece is copied to offset 16 of a type 0x60 page. The index page at lid 1500 takes the
    // packed ids, clipped to 4088 - 16 = 4072 bytes. That is 509 words of three ids each, 1527
    // ids.
    LobFile(std::uint64_t length, bool withIndex, std::uint8_t indexType = 0x90) {
        std::vector<ByteVector> pages{BlankPage()};
        const ByteVector value = ValueOf(length);
        for (std::uint64_t at = 0; at < length; at += lob::kChunkSize) {
            const std::uint32_t lid = kFirstLid + static_cast<std::uint32_t>(ids.size());
            ByteVector page = BlankPage(lid, 0x60);
            const std::uint64_t n = std::min<std::uint64_t>(lob::kChunkSize, length - at);
            std::copy_n(value.begin() + static_cast<std::ptrdiff_t>(at), n, page.begin() + 16);
            pages.push_back(page);
            ids.push_back(lid);
        }
        if (withIndex) {
            indexLid = 1500;
            ByteVector page = BlankPage(indexLid, indexType);
            const ByteVector packed = PackIds(ids);
            std::copy_n(packed.begin(), std::min<std::size_t>(packed.size(), 4088 - 16), page.begin() + 16);
            pages.push_back(page);
        }
        storage = std::make_unique<MemoryStorage>(std::move(pages));
        // The registry resolves ids through a directory built over the same storage.
        registry = std::make_unique<LobChainRegistry>(*storage, std::make_shared<PageDirectory>(*storage));
    }
};

ByteVector Read(const std::shared_ptr<const domain::ILazyLobSource>& source) {
    return LazyLob(source, false, false).ReadBytes();
}

// ---- forms and size boundaries ---------------------------------------------------

struct FormCase {
    std::uint64_t length;
    bool indirect;          // pointer names an index page
    std::uint64_t chunks;   // expected chunk count of a chain
};

class LobFormTest : public ::testing::TestWithParam<FormCase> {};

// A direct payload lists every chunk id, while an indirect one lists only the index lid. The last
// chunk holds the remainder: for 4081 bytes there are 2 chunks, and chunk 1 holds 4081 - 4080 = 1
// byte.
TEST_P(LobFormTest, ResolvesChainOfExpectedChunks) {
    const FormCase c = GetParam();
    LobFile file(c.length, c.indirect);
    const ByteVector payload = c.indirect ? PackIds({file.indexLid}) : PackIds(file.ids);
    const std::uint64_t readsBefore = file.storage->Reads();

    auto source = file.registry->ResolveLob(ByteSpan(payload), c.length);

    // Resolving reads only an index page; chunks are read on demand.
    EXPECT_EQ(file.storage->Reads() - readsBefore, c.indirect ? 1u : 0u);
    auto chain = std::dynamic_pointer_cast<const LobChainRegistry::ChainLobSource>(source);
    ASSERT_NE(chain, nullptr);
    EXPECT_EQ(chain->ChunkCount(), c.chunks);
    EXPECT_EQ(chain->TotalLength(), c.length);
    const std::uint64_t last = c.chunks - 1;
    EXPECT_EQ(chain->ReadChunk(last).size(), c.length - last * lob::kChunkSize);
    EXPECT_EQ(chain->ReadChunk(0).size(), std::min<std::uint64_t>(c.length, lob::kChunkSize));
    EXPECT_EQ(Read(source), ValueOf(c.length));
}

// 249 is the first length given as a chain (248 still fits inline). 4080 and 4081 straddle one
// chunk. 379440 is 93 full chunks given directly, while one byte more takes 94 chunks through an
// index page. 6230160 is 1527 × 4080, the most an index page holds.
INSTANTIATE_TEST_SUITE_P(Boundaries, LobFormTest,
                         ::testing::Values(FormCase{249, false, 1}, FormCase{4080, false, 1},
                                           FormCase{4081, false, 2}, FormCase{379440, false, 93},
                                           FormCase{379441, true, 94}, FormCase{6230160, true, 1527}));

// Values of up to 248 bytes resolve inline. An empty value has no chunks at all, and any other
// inline value has exactly one.
TEST(LobRegistryTest, InlineValuesUpTo248Bytes) {
    LobFile file(0, false);
    for (std::uint64_t length : {0u, 1u, 248u}) {
        const ByteVector value = ValueOf(length);
        auto source = file.registry->ResolveLob(ByteSpan(value), length);
        EXPECT_NE(std::dynamic_pointer_cast<const LobChainRegistry::InlineLobSource>(source), nullptr);
        EXPECT_EQ(source->ChunkCount(), length == 0 ? 0u : 1u) << length;
        EXPECT_EQ(source->TotalLength(), length);
        EXPECT_EQ(Read(source), value);
    }
}

// The inline length is the smaller of the payload size and the declared length: a 10-byte payload
// declared as 100 gives 10 bytes.
TEST(LobRegistryTest, InlinePayloadShorterThanLengthGivesThePayload) {
    LobFile file(0, false);
    const ByteVector payload = Ascii("0123456789");
    auto source = file.registry->ResolveLob(ByteSpan(payload), 100);
    EXPECT_EQ(source->TotalLength(), 10u);
    EXPECT_EQ(Read(source), payload);
}

// Declared as 4, the same 10-byte payload gives its first 4 bytes.
TEST(LobRegistryTest, InlinePayloadLongerThanLengthIsCut) {
    LobFile file(0, false);
    const ByteVector payload = Ascii("0123456789");
    EXPECT_EQ(Read(file.registry->ResolveLob(ByteSpan(payload), 4)), Ascii("0123"));
}

// ---- fallbacks: an unresolvable list yields the whole payload ----------------------

struct FallbackCase {
    const char* name;
    std::uint64_t length;
    bool withIndex;
    std::uint8_t indexType;
    // Builds the payload from the file's chunk ids and index lid.
    ByteVector (*payload)(const LobFile&);
};

class LobFallbackTest : public ::testing::TestWithParam<FallbackCase> {};

// Each payload here cannot be resolved into a chain. The registry then returns the raw payload
// inline, sized by the payload rather than by the declared length.
TEST_P(LobFallbackTest, GivesWholePayloadInline) {
    const FallbackCase c = GetParam();
    LobFile file(c.length, c.withIndex, c.indexType);
    const ByteVector payload = c.payload(file);
    auto source = file.registry->ResolveLob(ByteSpan(payload), c.length);
    EXPECT_NE(std::dynamic_pointer_cast<const LobChainRegistry::InlineLobSource>(source), nullptr) << c.name;
    EXPECT_EQ(Read(source), payload) << c.name;
    EXPECT_EQ(source->TotalLength(), payload.size()) << c.name;
}

// "payload too short for the ids" needs 4 chunks for 4 × 4080 bytes but lists only 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, LobFallbackTest,
    ::testing::Values(
        FallbackCase{"unknown id in direct list", 9000, false, 0,
                     [](const LobFile& f) { return PackIds({f.ids[0], 77777, f.ids[2]}); }},
        FallbackCase{"terminator before last id", 9000, false, 0,
                     [](const LobFile& f) { return PackIds({f.ids[0], f.ids[1]}); }},
        FallbackCase{"payload too short for the ids", 4 * 4080, false, 0,
                     [](const LobFile& f) { return PackIds({f.ids[0], f.ids[1], f.ids[2]}); }},
        FallbackCase{"index page of another type", 379441, true, 0x60,
                     [](const LobFile& f) { return PackIds({f.indexLid}); }},
        FallbackCase{"unknown index page", 379441, true, 0x90, [](const LobFile&) { return PackIds({4242}); }},
        FallbackCase{"empty indirect payload", 379441, true, 0x90, [](const LobFile&) { return ByteVector{}; }},
        FallbackCase{"terminator as index id", 379441, true, 0x90,
                     [](const LobFile&) { return PackIds({0xFFFFF}); }},
        // 1528 chunks needed, an index page lists at most 1527.
        FallbackCase{"longer than an index page describes", 6230161, true, 0x90,
                     [](const LobFile& f) { return PackIds({f.indexLid}); }}),
    [](const ::testing::TestParamInfo<FallbackCase>& info) {
        // Spaces are replaced with underscores to form the test names.
        std::string name = info.param.name;
        for (char& ch : name) if (ch == ' ') ch = '_';
        return name;
    });

// ---- page ids and chunks ------------------------------------------------------------

TEST(LobRegistryTest, PhysicalPageOfPrefersLaterCopyOfALid) {
    // Lid 3000 appears on pages 1 and 3, and the later copy, page 3, wins. A lid on no page gives
    // nullopt.
    MemoryStorage storage({BlankPage(), BlankPage(3000), BlankPage(3001), BlankPage(3000)});
    LobChainRegistry registry(storage, std::make_shared<PageDirectory>(storage));
    EXPECT_EQ(registry.PhysicalPageOf(3000), 3u);
    EXPECT_EQ(registry.PhysicalPageOf(3001), 2u);
    EXPECT_EQ(registry.PhysicalPageOf(3002), std::nullopt);
}

// Six ids pack into two 8-byte words, three 20-bit ids to a word in bits 0-59. Setting the top
// nibble of byte 7 touches only bits 60-63 of the first word. Offset 8 starts at the second word,
// and a limit of 4 stops partway through it.
TEST(LobRegistryTest, ReadPackedSlotsUnpacksThreeIdsPerWord) {
    // Bits 60-63 of a word are not part of any id.
    ByteVector words = PackIds({1, 0xABCDE, 3, 4, 5, 6});
    words[7] |= 0xF0;
    EXPECT_EQ(LobChainRegistry::ReadPackedSlots(ByteSpan(words), 0, 100),
              (std::vector<std::uint32_t>{1, 0xABCDE, 3, 4, 5, 6}));
    EXPECT_EQ(LobChainRegistry::ReadPackedSlots(ByteSpan(words), 0, 4), (std::vector<std::uint32_t>{1, 0xABCDE, 3, 4}));
    EXPECT_EQ(LobChainRegistry::ReadPackedSlots(ByteSpan(words), 8, 100), (std::vector<std::uint32_t>{4, 5, 6}));
    // A partial word at the end is not read, nor is anything past the span.
    EXPECT_TRUE(LobChainRegistry::ReadPackedSlots(ByteSpan(words.data(), 7), 0, 100).empty());
    EXPECT_TRUE(LobChainRegistry::ReadPackedSlots(ByteSpan(words), 16, 100).empty());
    EXPECT_TRUE(LobChainRegistry::ReadPackedSlots(ByteSpan(words), 1000, 100).empty());
}

// 0xFFFFF ends the list, so the 9 after it is never returned.
TEST(LobRegistryTest, ReadPackedSlotsStopsAtTerminator) {
    const ByteVector words = PackIds({7, 8, 0xFFFFF, 9});
    EXPECT_EQ(LobChainRegistry::ReadPackedSlots(ByteSpan(words), 0, 10), (std::vector<std::uint32_t>{7, 8}));
}

// The value is 12250 bytes, so chunk 3 holds its last 10 bytes. Reading that chunk twice costs two
// page reads, because the chain keeps no copy.
TEST(LobRegistryTest, ChainReadsOnePagePerChunkEveryTime) {
    LobFile file(3 * 4080 + 10, false);
    const ByteVector payload = PackIds(file.ids);
    auto source = file.registry->ResolveLob(ByteSpan(payload), 3 * 4080 + 10);
    const std::uint64_t before = file.storage->Reads();
    const ByteVector value = ValueOf(3 * 4080 + 10);
    EXPECT_EQ(source->ReadChunk(3), ByteVector(value.begin() + 3 * 4080, value.end()));
    source->ReadChunk(3);
    EXPECT_EQ(file.storage->Reads() - before, 2u);
}

// The source reads storage at chunk time, so pages removed after resolving make ReadChunk throw
// the storage's out_of_range.
TEST(LobRegistryTest, ChainStorageFailurePropagates) {
    LobFile file(5000, false);
    const ByteVector payload = PackIds(file.ids);
    auto source = file.registry->ResolveLob(ByteSpan(payload), 5000);
    file.storage->Pages().resize(1);  // the value's pages are gone
    EXPECT_THROW(source->ReadChunk(0), std::out_of_range);
}

// Files with a page map resolve ids through the map, not by scanning headers:
// a stale copy of a page with a higher number does not win.
TEST(LobRegistryTest, IdsResolveThroughThePageMap) {
    // Lid 1100 is on page 1 filled with 0xAA and on page 2 filled with 0x55. Without the map, the
    // later copy, page 2, would win, as the earlier test shows.
    std::vector<ByteVector> pages{BlankPage()};
    ByteVector current = BlankPage(1100, 0x60);
    std::fill(current.begin() + 16, current.end(), 0xAA);
    ByteVector stale = BlankPage(1100, 0x60);
    std::fill(stale.begin() + 16, stale.end(), 0x55);
    pages.push_back(current);  // page 1
    pages.push_back(stale);    // page 2
    AddPageMap(pages, {1});
    MemoryStorage storage(std::move(pages));
    auto directory = std::make_shared<PageDirectory>(storage);
    ASSERT_TRUE(directory->HasPageMap());
    LobChainRegistry registry(storage, directory);

    const ByteVector payload = PackIds({1100});
    EXPECT_EQ(Read(registry.ResolveLob(ByteSpan(payload), 300)), ByteVector(300, 0xAA));
    EXPECT_EQ(registry.PhysicalPageOf(1100), 1u);
}

}  // namespace
}  // namespace sdf::parsing
