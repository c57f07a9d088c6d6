#pragma once

// Floating-point numbers as text, the way Python writes them.
//
// Python's repr() of a float writes the fewest digits that read back as the
// same double, positional when the decimal exponent of the first digit lies
// in [-4, 16) ("0.0001", "1234.5", "1e+16" past it) and with ".0" after a
// whole number; "nan", "inf" and "-inf" otherwise. A single-precision value
// is named by the fewest digits that read back as the same single; those
// digits, read as a double, are the value the stored number meant.

#include <cstddef>

namespace sdf::infrastructure {

// The most characters repr() of a double takes ("-2.2250738585072014e-308").
constexpr std::size_t kMaxFloatReprSize = 32;

// Writes repr(value) at `out`, which has room for kMaxFloatReprSize
// characters; returns the end of what was written.
char* WritePythonFloatRepr(char* out, double value);

// The double that the shortest decimal naming `value` reads as.
double SingleAsDouble(float value);

}  // namespace sdf::infrastructure
