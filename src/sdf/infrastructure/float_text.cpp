/*
 * Formats a double the way Python's repr() does, and widens a float to the double that its
 * shortest decimal names. Both start from std::to_chars in scientific form without a precision,
 * which gives the shortest digits that read back as the same value. Shortest strips that text down
 * to its digits and the position of the decimal point, and WritePythonFloatRepr lays those digits
 * out either positionally or with an exponent.
 */
#include "sdf/infrastructure/float_text.hpp"

#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

namespace sdf::infrastructure {

namespace {

// The shortest digits of a finite, non-negative value and the decimal
// exponent of the first: value = 0.d1d2...dn × 10^point.
struct ShortestDigits {
    char digits[32];
    int count = 0;
    int point = 0;
};

template <typename Float>
ShortestDigits Shortest(Float value) {
    // Scientific notation without a precision gives the shortest digits that
    // read back as the same value: "d[.ddd]e±xx".
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    ShortestDigits out;
    const char* p = text;
    for (; p != result.ptr && *p != 'e'; ++p) {
        if (*p >= '0' && *p <= '9') out.digits[out.count++] = *p;
    }
    int exponent = 0;
    // std::from_chars accepts a leading '-' but not '+', so a '+' after the 'e' is stepped over.
    // Example: 1234.5 gives "1.2345e+03", which yields digits "12345", exponent 3 and point 4.
    if (p != result.ptr) std::from_chars(p + (p[1] == '+' ? 2 : 1), result.ptr, exponent);
    out.point = exponent + 1;
    return out;
}

char* WriteExponent(char* out, int exponent) {
    *out++ = 'e';
    *out++ = exponent < 0 ? '-' : '+';
    const int magnitude = exponent < 0 ? -exponent : exponent;
    if (magnitude < 10) *out++ = '0';
    return std::to_chars(out, out + 4, magnitude).ptr;
}

char* Copy(char* out, const char* from, int n) {
    std::memcpy(out, from, static_cast<std::size_t>(n));
    return out + n;
}

}  // namespace

char* WritePythonFloatRepr(char* out, double value) {
    if (std::isnan(value)) return Copy(out, "nan", 3);
    if (std::signbit(value)) *out++ = '-';
    if (std::isinf(value)) return Copy(out, "inf", 3);
    const double magnitude = std::fabs(value);
    if (magnitude == 0.0) return Copy(out, "0.0", 3);
    const ShortestDigits d = Shortest(magnitude);
    // Exponent form is used when the first digit's exponent (point - 1) is below -4 or at least
    // 16. So 1e-05 has point -4 and becomes "1e-05", while 0.0001 has point -3 and stays
    // positional.
    if (d.point <= -4 || d.point > 16) {
        *out++ = d.digits[0];
        if (d.count > 1) {
            *out++ = '.';
            out = Copy(out, d.digits + 1, d.count - 1);
        }
        return WriteExponent(out, d.point - 1);
    }
    // Leading zeros: digits "1" with point -3 give "0.", then three zeros, then "1".
    if (d.point <= 0) {
        out = Copy(out, "0.", 2);
        std::memset(out, '0', static_cast<std::size_t>(-d.point));
        out += -d.point;
        return Copy(out, d.digits, d.count);
    }
    if (d.point < d.count) {
        out = Copy(out, d.digits, d.point);
        *out++ = '.';
        return Copy(out, d.digits + d.point, d.count - d.point);
    }
    // A whole number: digits "15" with point 3 give "15", one zero and ".0", that is "150.0".
    out = Copy(out, d.digits, d.count);
    std::memset(out, '0', static_cast<std::size_t>(d.point - d.count));
    out += d.point - d.count;
    return Copy(out, ".0", 2);
}

double SingleAsDouble(float value) {
    // Non-finite values and zeros pass through the cast unchanged, sign included; only finite
    // nonzero values go through text. Example: 0.1f reads back as the double 0.1.
    if (!std::isfinite(value) || value == 0.0f) return static_cast<double>(value);
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::scientific);
    double out = 0.0;
    std::from_chars(text, written.ptr, out);
    return out;
}

}  // namespace sdf::infrastructure
