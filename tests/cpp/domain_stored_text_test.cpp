#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdf/domain/stored_text.hpp"

namespace {

using sdf::domain::ByteSpan;
using sdf::domain::ByteVector;
using sdf::domain::DecodeText;

std::string Utf8(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(static_cast<char>(b));
    return s;
}

struct TextCase {
    const char* name;
    ByteVector stored;
    bool oneByte;
    std::string utf8;
};

class DecodeTextTable : public ::testing::TestWithParam<TextCase> {};

TEST_P(DecodeTextTable, GivesUtf8) {
    const TextCase& c = GetParam();
    EXPECT_EQ(DecodeText(ByteSpan(c.stored), c.oneByte), c.utf8);
}

// Into a string that already holds text, longer or shorter: only the
// decoded text remains.
TEST_P(DecodeTextTable, IntoAUsedString) {
    const TextCase& c = GetParam();
    for (const std::string& before : {std::string("x"), std::string(100, '\xE9')}) {
        std::string out = before;
        sdf::domain::DecodeTextInto(ByteSpan(c.stored), c.oneByte, out);
        EXPECT_EQ(out, c.utf8) << before.size();
    }
}

// DecodeText's output with each lone surrogate (three bytes ED A0..BF xx)
// as U+FFFD (EF BF BD).
std::string WithReplacementCharacters(std::string utf8) {
    for (std::size_t i = 0; i + 2 < utf8.size(); ++i) {
        if (static_cast<unsigned char>(utf8[i]) == 0xED && static_cast<unsigned char>(utf8[i + 1]) >= 0xA0) {
            utf8.replace(i, 3, Utf8({0xEF, 0xBF, 0xBD}));
            i += 2;
        }
    }
    return utf8;
}

std::string ValidUtf8(const ByteVector& stored, bool oneByte) {
    std::string out(sdf::domain::MaxValidUtf8Length(stored.size(), oneByte), '\x55');
    const std::size_t n = sdf::domain::DecodeTextValidUtf8(
        ByteSpan(stored), oneByte, reinterpret_cast<std::uint8_t*>(out.data()));
    EXPECT_LE(n, out.size());
    out.resize(n);
    return out;
}

// The strictly valid form: the same text, lone surrogates replaced, within
// the room MaxValidUtf8Length promises.
TEST_P(DecodeTextTable, AsValidUtf8) {
    const TextCase& c = GetParam();
    EXPECT_EQ(ValidUtf8(c.stored, c.oneByte), WithReplacementCharacters(c.utf8));
}

// A name keeps DecodeText's form; made valid, it is the decoder's valid form.
TEST_P(DecodeTextTable, DecodedFormMadeValid) {
    const TextCase& c = GetParam();
    EXPECT_EQ(sdf::domain::ReplaceLoneSurrogates(c.utf8), ValidUtf8(c.stored, c.oneByte));
}

// DecodeText's output is strict UTF-8 unless it holds a lone surrogate; the
// valid form always is.
TEST_P(DecodeTextTable, ValidityIsKnown) {
    const TextCase& c = GetParam();
    const bool loneSurrogate = c.utf8 != WithReplacementCharacters(c.utf8);
    EXPECT_EQ(sdf::domain::IsValidUtf8(ByteSpan(reinterpret_cast<const std::uint8_t*>(c.utf8.data()), c.utf8.size())),
              !loneSurrogate);
    const std::string valid = ValidUtf8(c.stored, c.oneByte);
    EXPECT_TRUE(sdf::domain::IsValidUtf8(ByteSpan(reinterpret_cast<const std::uint8_t*>(valid.data()), valid.size())));
}

const TextCase kTextCases[] = {
    {"EmptyOneByte", {}, true, ""},
    {"EmptyUtf16", {}, false, ""},
    {"OneByteAscii", {0x41, 0x42}, true, "AB"},
    {"OneByteLatin1", {0x41, 0xE9}, true, Utf8({0x41, 0xC3, 0xA9})},
    {"OneByteRangeEnds", {0x00, 0x7F, 0x80, 0xFF}, true, Utf8({0x00, 0x7F, 0xC2, 0x80, 0xC3, 0xBF})},
    {"OneByteIgnoresParity", {0x41, 0x00, 0x42}, true, Utf8({0x41, 0x00, 0x42})},
    {"Utf16Ascii", {0x41, 0x00, 0x42, 0x00}, false, "AB"},
    {"Utf16Latin1", {0x41, 0x00, 0xE9, 0x00}, false, Utf8({0x41, 0xC3, 0xA9})},
    {"Utf16ThreeByteForm", {0xAC, 0x20}, false, Utf8({0xE2, 0x82, 0xAC})},
    // Every boundary between the one-, two- and three-byte forms.
    {"Utf16FormBoundaries",
     {0x7F, 0x00, 0x80, 0x00, 0xFF, 0x07, 0x00, 0x08, 0xFF, 0xFF},
     false,
     Utf8({0x7F, 0xC2, 0x80, 0xDF, 0xBF, 0xE0, 0xA0, 0x80, 0xEF, 0xBF, 0xBF})},
    {"SurrogatePair", {0x3D, 0xD8, 0x00, 0xDE}, false, Utf8({0xF0, 0x9F, 0x98, 0x80})},
    {"LowestAndHighestPairs",
     {0x00, 0xD8, 0x00, 0xDC, 0xFF, 0xDB, 0xFF, 0xDF},
     false,
     Utf8({0xF0, 0x90, 0x80, 0x80, 0xF4, 0x8F, 0xBF, 0xBF})},
    {"TrailingOddByteIgnored", {0x41, 0x00, 0x42}, false, "A"},
    {"SingleOddByte", {0x41}, false, ""},
    {"HighSurrogateLast", {0x3D, 0xD8}, false, Utf8({0xED, 0xA0, 0xBD})},
    {"HighSurrogateThenLetter", {0x3D, 0xD8, 0x41, 0x00}, false, Utf8({0xED, 0xA0, 0xBD, 0x41})},
    {"HighSurrogateThenPair",
     {0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC},
     false,
     Utf8({0xED, 0xA0, 0x80, 0xF0, 0x90, 0x80, 0x80})},
    {"LoneLowSurrogate", {0x00, 0xDC, 0x41, 0x00}, false, Utf8({0xED, 0xB0, 0x80, 0x41})},
    {"LowThenHighIsNoPair", {0x00, 0xDC, 0x00, 0xD8}, false, Utf8({0xED, 0xB0, 0x80, 0xED, 0xA0, 0x80})},
    {"ZeroUnitKept", {0x41, 0x00, 0x00, 0x00, 0x42, 0x00}, false, Utf8({0x41, 0x00, 0x42})},
};

INSTANTIATE_TEST_SUITE_P(Cases, DecodeTextTable, ::testing::ValuesIn(kTextCases),
                         [](const ::testing::TestParamInfo<TextCase>& info) { return info.param.name; });

TEST(DecodeText, ZeroUnitCountsInTheLength) {
    const ByteVector stored = {0x00, 0x00};
    const std::string text = DecodeText(ByteSpan(stored), false);
    EXPECT_EQ(text.size(), 1u);
    EXPECT_EQ(text[0], '\0');
}

// Long inputs whose one odd character sits at the start, the middle or the
// end: the measured length and the written bytes must agree wherever the
// non-ASCII character falls.
TEST(DecodeText, LongTextWithOneWideCharacterAnywhere) {
    const std::size_t n = 1000;
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
        ByteVector utf16;
        ByteVector oneByte;
        std::string expected16;
        std::string expected1;
        for (std::size_t i = 0; i < n; ++i) {
            const char letter = static_cast<char>('a' + i % 26);
            if (i == at) {
                utf16.insert(utf16.end(), {0x3D, 0xD8, 0x00, 0xDE});  // U+1F600
                expected16 += Utf8({0xF0, 0x9F, 0x98, 0x80});
                oneByte.push_back(0xFC);
                expected1 += Utf8({0xC3, 0xBC});
            } else {
                utf16.insert(utf16.end(), {static_cast<std::uint8_t>(letter), 0x00});
                expected16 += letter;
                oneByte.push_back(static_cast<std::uint8_t>(letter));
                expected1 += letter;
            }
        }
        EXPECT_EQ(DecodeText(ByteSpan(utf16), false), expected16) << "at " << at;
        EXPECT_EQ(DecodeText(ByteSpan(oneByte), true), expected1) << "at " << at;
        EXPECT_EQ(ValidUtf8(utf16, false), expected16) << "at " << at;
        EXPECT_EQ(ValidUtf8(oneByte, true), expected1) << "at " << at;
    }
}

// Every UTF-16 unit on its own: the output length follows the unit's range,
// and the bytes decode back to the unit by the UTF-8 rules.
TEST(DecodeText, EveryUnitAloneRoundTrips) {
    for (std::uint32_t u = 0; u <= 0xFFFF; ++u) {
        const ByteVector stored = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8)};
        const std::string text = DecodeText(ByteSpan(stored), false);
        const std::size_t expectedLength = u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
        ASSERT_EQ(text.size(), expectedLength) << "unit " << u;
        const auto b = [&text](std::size_t i) { return static_cast<std::uint32_t>(static_cast<std::uint8_t>(text[i])); };
        for (std::size_t i = 1; i < expectedLength; ++i) ASSERT_EQ(b(i) & 0xC0, 0x80u) << "unit " << u;
        std::uint32_t back = 0;
        if (expectedLength == 1) {
            back = b(0);
        } else if (expectedLength == 2) {
            ASSERT_EQ(b(0) & 0xE0, 0xC0u) << "unit " << u;
            back = (b(0) & 0x1F) << 6 | (b(1) & 0x3F);
        } else {
            ASSERT_EQ(b(0) & 0xF0, 0xE0u) << "unit " << u;
            back = (b(0) & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
        }
        ASSERT_EQ(back, u);
    }
}

bool Valid(const std::vector<int>& bytes) {
    std::string text;
    for (int b : bytes) text.push_back(static_cast<char>(b));
    return sdf::domain::IsValidUtf8(ByteSpan(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

TEST(IsValidUtf8, EdgesOfEachForm) {
    // Well formed: the first and last code point of each length, around the
    // surrogates, and the last code point of all.
    for (const std::vector<int>& bytes : std::vector<std::vector<int>>{
             {}, {0x00}, {0x7F}, {0xC2, 0x80}, {0xDF, 0xBF}, {0xE0, 0xA0, 0x80}, {0xED, 0x9F, 0xBF},
             {0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, {0xF0, 0x90, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF},
             {0x41, 0xC3, 0xA9, 0x42}}) {
        EXPECT_TRUE(Valid(bytes)) << ::testing::PrintToString(bytes);
    }
    // Overlong forms, surrogates, beyond U+10FFFF, bytes no sequence starts
    // with, a continuation byte alone, cut sequences, a bad continuation.
    for (const std::vector<int>& bytes : std::vector<std::vector<int>>{
             {0xC0, 0x80}, {0xC1, 0xBF}, {0xE0, 0x80, 0x80}, {0xE0, 0x9F, 0xBF}, {0xF0, 0x8F, 0xBF, 0xBF},
             {0xED, 0xA0, 0x80}, {0xED, 0xBF, 0xBF}, {0xF4, 0x90, 0x80, 0x80}, {0xF5, 0x80, 0x80, 0x80},
             {0xFF}, {0xFE}, {0x80}, {0x41, 0xBF}, {0xC3}, {0xE2, 0x82}, {0xF0, 0x9F, 0x98}, {0xC3, 0x41},
             {0xE2, 0x41, 0xAC}, {0xF0, 0x9F, 0x41, 0x80}, {0xE2, 0x82, 0x41}, {0xF0, 0x9F, 0x98, 0x41},
             {0x41, 0xE2, 0x82, 0x42}, {0x56, 0x65, 0x72, 0x6B, 0x6E, 0xFC, 0x70}}) {
        EXPECT_FALSE(Valid(bytes)) << ::testing::PrintToString(bytes);
    }
}

// Every code point in the standard encoding: valid unless a surrogate, and
// then valid where surrogates are allowed.
TEST(IsValidUtf8, EveryCodePoint) {
    for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
        std::string s;
        if (cp < 0x80) {
            s = Utf8({static_cast<int>(cp)});
        } else if (cp < 0x800) {
            s = Utf8({static_cast<int>(0xC0 | cp >> 6), static_cast<int>(0x80 | (cp & 0x3F))});
        } else if (cp < 0x10000) {
            s = Utf8({static_cast<int>(0xE0 | cp >> 12), static_cast<int>(0x80 | (cp >> 6 & 0x3F)),
                      static_cast<int>(0x80 | (cp & 0x3F))});
        } else {
            s = Utf8({static_cast<int>(0xF0 | cp >> 18), static_cast<int>(0x80 | (cp >> 12 & 0x3F)),
                      static_cast<int>(0x80 | (cp >> 6 & 0x3F)), static_cast<int>(0x80 | (cp & 0x3F))});
        }
        const bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
        const ByteSpan bytes(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
        ASSERT_EQ(sdf::domain::IsValidUtf8(bytes), !surrogate) << "code point " << cp;
        ASSERT_TRUE(sdf::domain::IsValidUtf8(bytes, /*surrogatesAllowed=*/true)) << "code point " << cp;
    }
}

}  // namespace
