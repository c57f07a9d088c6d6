/*
 * Tells whether one byte string occurs in another. When SSE2 is available and the needle has two
 * bytes or more, positions are screened 64 at a time on the needle's first and last bytes, and
 * only screened positions get a full memcmp. Positions left over, or every position otherwise, go
 * to ContainsFrom, which jumps between occurrences of the first byte with memchr.
 */
#include "sdf/infrastructure/byte_search.hpp"

#include <cstddef>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace sdf::infrastructure {

namespace {

// Positions [from, last] one by one, the first byte found with memchr.
bool ContainsFrom(const std::uint8_t* hay, std::size_t from, std::size_t last, const std::uint8_t* needle,
                  std::size_t length) {
    while (from <= last) {
        // memchr is bounded at last, so every hit leaves at least length bytes for the memcmp. A
        // failed compare resumes one past the hit.
        const void* hit = std::memchr(hay + from, needle[0], last - from + 1);
        if (hit == nullptr) return false;
        from = static_cast<std::size_t>(static_cast<const std::uint8_t*>(hit) - hay);
        if (std::memcmp(hay + from, needle, length) == 0) return true;
        ++from;
    }
    return false;
}

}  // namespace

bool ContainsBytes(domain::ByteSpan haystack, domain::ByteSpan needle) {
    const std::size_t n = haystack.size();
    const std::size_t m = needle.size();
    if (m == 0) return true;
    if (m > n) return false;
    const std::uint8_t* hay = haystack.data();
    const std::uint8_t* pat = needle.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    if (m >= 2) {
        // Block of 64 candidate positions i .. i+63: byte i+j equal to the
        // first needle byte and byte i+j+m-1 equal to the last. Both loads of
        // the last 16 positions end at i + 63 + m - 1, inside the haystack.
        const __m128i first = _mm_set1_epi8(static_cast<char>(pat[0]));
        const __m128i last = _mm_set1_epi8(static_cast<char>(pat[m - 1]));
        auto load = [](const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        auto candidates = [&](const std::uint8_t* p) {
            return _mm_and_si128(_mm_cmpeq_epi8(load(p), first), _mm_cmpeq_epi8(load(p + m - 1), last));
        };
        // Runs only while a whole block fits. With n = 100 and m = 4, i = 0 runs (0 + 64 + 3 = 67
        // ≤ 100) and i = 64 stops, which leaves positions 64 to 96 to ContainsFrom.
        for (; i + 64 + m - 1 <= n; i += 64) {
            const std::uint8_t* p = hay + i;
            const __m128i c0 = candidates(p);
            const __m128i c1 = candidates(p + 16);
            const __m128i c2 = candidates(p + 32);
            const __m128i c3 = candidates(p + 48);
            if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(c0, c1), _mm_or_si128(c2, c3))) == 0) continue;
            const unsigned long long mask =
                static_cast<unsigned long long>(static_cast<unsigned>(_mm_movemask_epi8(c0))) |
                static_cast<unsigned long long>(static_cast<unsigned>(_mm_movemask_epi8(c1))) << 16 |
                static_cast<unsigned long long>(static_cast<unsigned>(_mm_movemask_epi8(c2))) << 32 |
                static_cast<unsigned long long>(static_cast<unsigned>(_mm_movemask_epi8(c3))) << 48;
            // Bit j of the mask is position i + j. Each bits &= bits - 1 clears the lowest set
            // bit, so candidates are confirmed in increasing order.
            for (unsigned long long bits = mask; bits != 0; bits &= bits - 1) {
                const std::size_t at = i + static_cast<std::size_t>(__builtin_ctzll(bits));
                if (std::memcmp(hay + at, pat, m) == 0) return true;
            }
        }
    }
#endif
    return ContainsFrom(hay, i, n - m, pat, m);
}

}  // namespace sdf::infrastructure
