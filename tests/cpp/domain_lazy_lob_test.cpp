/*
 * Checks LazyLob and its chunk range against the counting source, which records every read that
 * reaches it. The tests fix when reads happen. Length, kind, and building ranges or iterators read
 * nothing. A dereference reads its chunk once and caches it in the iterator, and stepping drops
 * that cache. A failed read caches nothing, so the next dereference tries again. Copies of a
 * LazyLob share one source, iterators compare by index alone, and dereferencing at the end throws
 * without reaching the source.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "domain_fakes.hpp"
#include "sdf/domain/lazy_lob.hpp"

namespace {

using sdf::domain::ByteVector;
using sdf::domain::LazyLob;
using sdf::domain::LazyLobChunkRange;
using sdf::testing::MakeLobSource;

// Covers no chunks, a single chunk, and an empty chunk between others; every chunk is read exactly
// once, and empty chunks still count as reads.
TEST(LazyLob, ReadBytesJoinsChunksInOrderReadingEachOnce) {
    const std::vector<std::vector<ByteVector>> cases = {
        {},
        {{1, 2, 3}},
        {{1, 2}, {}, {3}, {4, 5, 6}},
    };
    for (const auto& chunks : cases) {
        auto source = MakeLobSource(chunks);
        // The two flags are the text flag and the one-byte flag, in that order, as the cases in
        // ReadTextDecodesByTheOneByteFlagOnly name them.
        const LazyLob lob(source, false, false);
        ByteVector expected;
        for (const auto& chunk : chunks) expected.insert(expected.end(), chunk.begin(), chunk.end());

        EXPECT_EQ(lob.ReadBytes(), expected);
        EXPECT_EQ(source->TotalReads(), chunks.size());
        for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(source->ReadsOf(i), 1u);
    }
}

// TotalLength is the sum of the chunk sizes, 3 + 1 = 4, and IsText follows the first flag only.
// Neither these calls nor forming a non-empty range reach the source.
TEST(LazyLob, LengthAndKindNeverRead) {
    auto source = MakeLobSource({{1, 2, 3}, {4}});
    const LazyLob lob(source, true, false);
    EXPECT_EQ(lob.TotalLength(), 4u);
    EXPECT_TRUE(lob.IsText());
    EXPECT_FALSE(LazyLob(source, false, true).IsText());
    const LazyLobChunkRange range = lob.ReadChunks();
    EXPECT_NE(range.begin(), range.end());
    EXPECT_EQ(source->TotalReads(), 0u);
}

TEST(LazyLob, ReadTextDecodesByTheOneByteFlagOnly) {
    struct Case {
        bool isText;
        bool oneByte;
        std::string text;
    };
    // 41 E9 | 00 20: one byte per character, or the units U+E941 U+2000.
    const Case cases[] = {
        {true, true, std::string("A\xC3\xA9") + std::string(1, '\0') + " "},
        {true, false, "\xEE\xA5\x81\xE2\x80\x80"},
        {false, true, std::string("A\xC3\xA9") + std::string(1, '\0') + " "},  // binary values decode too
        {false, false, "\xEE\xA5\x81\xE2\x80\x80"},
    };
    // The text flag does not change the result. Only the one-byte flag chooses between single
    // bytes and two-byte units taken low byte first.
    for (const Case& c : cases) {
        auto source = MakeLobSource({{0x41, 0xE9}, {0x00, 0x20}});
        EXPECT_EQ(LazyLob(source, c.isText, c.oneByte).ReadText(), c.text);
    }
}

// With no chunks, both reads give empty results and the range is empty, all without a source call.
TEST(LazyLob, EmptyValue) {
    auto source = MakeLobSource({});
    const LazyLob lob(source, true, false);
    EXPECT_TRUE(lob.ReadBytes().empty());
    EXPECT_EQ(lob.ReadText(), "");
    const LazyLobChunkRange range = lob.ReadChunks();
    EXPECT_EQ(range.begin(), range.end());
    EXPECT_EQ(source->TotalReads(), 0u);
}

// A copy holds no bytes of its own, so reading through the copy and then the original reads chunk
// 0 twice.
TEST(LazyLob, CopiesShareTheSource) {
    auto source = MakeLobSource({{7}});
    const LazyLob original(source, false, false);
    const LazyLob copy = original;  // NOLINT: the copy is the point
    EXPECT_EQ(copy.ReadBytes(), ByteVector{7});
    EXPECT_EQ(original.ReadBytes(), ByteVector{7});
    EXPECT_EQ(source->ReadsOf(0), 2u);
}

TEST(LazyLobChunks, LoopVisitsEveryChunkOnceInOrder) {
    const std::vector<ByteVector> chunks = {{1, 2}, {}, {3, 4, 5}};
    auto source = MakeLobSource(chunks);
    std::vector<ByteVector> seen;
    for (const ByteVector& chunk : LazyLob(source, false, false).ReadChunks()) seen.push_back(chunk);
    EXPECT_EQ(seen, chunks);
    for (std::size_t i = 0; i < chunks.size(); ++i) EXPECT_EQ(source->ReadsOf(i), 1u);
}

// Operator-> and the repeated * use the value cached at the first dereference: three accesses, one
// read.
TEST(LazyLobChunks, RepeatedDereferenceReadsOnce) {
    auto source = MakeLobSource({{1, 2}, {3}});
    auto it = LazyLobChunkRange(source).begin();
    EXPECT_EQ(source->TotalReads(), 0u);  // making the iterator reads nothing
    EXPECT_EQ(*it, (ByteVector{1, 2}));
    EXPECT_EQ(it->size(), 2u);
    EXPECT_EQ(*it, (ByteVector{1, 2}));
    EXPECT_EQ(source->TotalReads(), 1u);
}

// Incrementing only moves the index. The read for chunk 2 happens at the dereference, and one more
// step equals end().
TEST(LazyLobChunks, SteppingWithoutDereferenceReadsNothing) {
    auto source = MakeLobSource({{1}, {2}, {3}});
    const LazyLobChunkRange range(source);
    auto it = range.begin();
    ++it;
    ++it;
    EXPECT_EQ(source->TotalReads(), 0u);
    EXPECT_EQ(*it, ByteVector{3});
    EXPECT_EQ(source->TotalReads(), 1u);
    EXPECT_EQ(source->ReadsOf(2), 1u);
    ++it;
    EXPECT_EQ(it, range.end());
}

// Stepping empties the old cache and releases its storage, which a reference taken from * also
// shows; an iterator therefore holds at most the chunk at its current index.
TEST(LazyLobChunks, SteppingReleasesTheHeldChunk) {
    auto source = MakeLobSource({ByteVector(4096, 0xAA), {1}});
    auto it = LazyLobChunkRange(source).begin();
    const ByteVector& held = *it;  // the iterator's own cache
    ASSERT_EQ(held.size(), 4096u);
    ++it;
    EXPECT_EQ(held.size(), 0u);
    EXPECT_EQ(held.capacity(), 0u);
    EXPECT_EQ(*it, ByteVector{1});
}

// it++ returns a copy that carries the chunk already loaded, so *previous reads nothing, while the
// advanced iterator starts unloaded.
TEST(LazyLobChunks, PostfixStepReturnsTheLoadedChunk) {
    auto source = MakeLobSource({{1}, {2}});
    auto it = LazyLobChunkRange(source).begin();
    EXPECT_EQ(*it, ByteVector{1});

    const auto previous = it++;
    EXPECT_EQ(*previous, ByteVector{1});  // from its own copy, no new read
    EXPECT_EQ(source->ReadsOf(0), 1u);
    EXPECT_NE(previous, it);
    EXPECT_EQ(source->ReadsOf(1), 0u);
    EXPECT_EQ(*it, ByteVector{2});
    EXPECT_EQ(source->ReadsOf(1), 1u);
}

// A copy made before any load is also unloaded and reads its chunk when first dereferenced.
TEST(LazyLobChunks, PostfixStepOfAnUnloadedIteratorReadsLater) {
    auto source = MakeLobSource({{1}, {2}});
    auto it = LazyLobChunkRange(source).begin();
    const auto previous = it++;
    EXPECT_EQ(source->TotalReads(), 0u);
    EXPECT_EQ(*previous, ByteVector{1});
    EXPECT_EQ(source->ReadsOf(0), 1u);
}

// Equality ignores the source: iterators over different sources with the same index are equal. A
// default iterator equals begin(), at index 0, and end() of a two-chunk range is index 2.
TEST(LazyLobChunks, IteratorsCompareByIndexOnly) {
    auto one = MakeLobSource({{1}, {2}});
    auto other = MakeLobSource({{9}, {8}, {7}});
    using Iterator = LazyLobChunkRange::Iterator;
    EXPECT_EQ(Iterator(one, 1), Iterator(other, 1));
    EXPECT_NE(Iterator(one, 0), Iterator(other, 1));
    EXPECT_EQ(Iterator(), LazyLobChunkRange(one).begin());
    EXPECT_EQ(LazyLobChunkRange(one).end(), Iterator(other, 2));
}

// The failing read counts in TotalReads but caches nothing. The second * therefore reads again,
// the third uses the cache, and the total is two reads.
TEST(LazyLobChunks, FailedReadLeavesTheIteratorUnloaded) {
    auto source = MakeLobSource({{5, 6}});
    auto it = LazyLobChunkRange(source).begin();
    source->FailNextReads(1);
    EXPECT_THROW(*it, std::runtime_error);
    EXPECT_EQ(*it, (ByteVector{5, 6}));  // tried again
    EXPECT_EQ(source->TotalReads(), 2u);
    EXPECT_EQ(*it, (ByteVector{5, 6}));
    EXPECT_EQ(source->TotalReads(), 2u);
}

// Dereferencing end(), calling -> on it, and dereferencing a default iterator with no source all
// throw out_of_range before any read.
TEST(LazyLobChunks, DereferencePastTheLastChunkNeverReachesTheSource) {
    auto source = MakeLobSource({{1}});
    const LazyLobChunkRange range(source);
    EXPECT_THROW(*range.end(), std::out_of_range);
    EXPECT_THROW((void)range.end()->size(), std::out_of_range);
    EXPECT_THROW(*LazyLobChunkRange::Iterator(), std::out_of_range);
    EXPECT_EQ(source->TotalReads(), 0u);
}

}  // namespace
