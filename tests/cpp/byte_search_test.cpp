// ContainsBytes against a plain search: the block filter must neither miss a
// needle (at any offset, across block edges, at the very end) nor report
// one that is only partly there.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "sdf/infrastructure/byte_search.hpp"

namespace {

using sdf::domain::ByteSpan;
using sdf::infrastructure::ContainsBytes;

ByteSpan Span(const std::string& s) { return ByteSpan(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()); }

bool Plain(const std::string& hay, const std::string& needle) { return hay.find(needle) != std::string::npos; }

struct SearchCase {
    std::string hay;
    std::string needle;
    bool found;
};

class ByteSearchCaseTest : public ::testing::TestWithParam<SearchCase> {};

TEST_P(ByteSearchCaseTest, Finds) {
    const SearchCase& c = GetParam();
    EXPECT_EQ(ContainsBytes(Span(c.hay), Span(c.needle)), c.found);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ByteSearchCaseTest,
    ::testing::Values(SearchCase{"", "", true}, SearchCase{"abc", "", true}, SearchCase{"", "_", false},
                      SearchCase{"__Sy", "__Sys", false},                       // needle longer than the rest
                      SearchCase{"__Sys", "__Sys", true},                       // exactly the haystack
                      SearchCase{std::string(200, '_') + "Sys", "__Sys", true},  // after a run of first bytes
                      SearchCase{std::string(100, 'x') + "__SyS" + std::string(100, 's'), "__Sys", false},
                      SearchCase{std::string(100, 'x') + "_xSys" + std::string(100, 'x'), "__Sys", false},
                      SearchCase{std::string(4091, 'x') + "__Sys", "__Sys", true},  // the last five bytes of a page
                      SearchCase{std::string(4092, 'x') + "__Sy", "__Sys", false},
                      SearchCase{std::string("ab\0cd", 5), std::string("\0c", 2), true}));

// The needle at every offset of a haystack long enough for several blocks,
// with decoys (first and last byte right, middle wrong) everywhere else.
TEST(ByteSearchTest, NeedleAtEveryOffset) {
    const std::string needle = "__Sys";
    std::string decoys;
    while (decoys.size() < 300) decoys += "__xys_";
    decoys.resize(300);
    ASSERT_FALSE(ContainsBytes(Span(decoys), Span(needle)));
    for (std::size_t at = 0; at + needle.size() <= decoys.size(); ++at) {
        std::string hay = decoys;
        hay.replace(at, needle.size(), needle);
        EXPECT_TRUE(ContainsBytes(Span(hay), Span(needle))) << "offset " << at;
    }
}

// Random haystacks over a small alphabet, so near misses are common, against
// std::string::find for needles of one to seven bytes.
TEST(ByteSearchTest, AgreesWithPlainSearch) {
    std::mt19937 random(12345);
    const std::string alphabet("_Sysa\0", 6);
    auto text = [&](std::size_t length) {
        std::string s(length, ' ');
        for (char& ch : s) ch = alphabet[random() % alphabet.size()];
        return s;
    };
    int found = 0;
    for (int round = 0; round < 4000; ++round) {
        const std::string hay = text(random() % 300);
        const std::string needle = text(1 + random() % 7);
        const bool expected = Plain(hay, needle);
        found += expected;
        ASSERT_EQ(ContainsBytes(Span(hay), Span(needle)), expected) << "round " << round;
    }
    // Both outcomes were exercised often.
    EXPECT_GT(found, 400);
    EXPECT_LT(found, 3600);
}

}  // namespace
