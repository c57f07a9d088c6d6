/*
 * Reads the locale id and the case-sensitivity flag from page 0's header; the path overload reads
 * the stored first page and passes it to the span overload.
 */
#include "sdf/parsing/file_collation.hpp"

#include "sdf/infrastructure/file_storage.hpp"
#include "sdf/infrastructure/little_endian.hpp"

namespace sdf::parsing {

namespace {
constexpr std::uint64_t kLocaleOffset = 0x28;
constexpr std::uint64_t kFlagsOffset = 0x38;
constexpr std::uint32_t kCaseSensitiveFlag = 4;
}  // namespace

FileCollation ReadFileCollation(domain::ByteSpan page0) {
    FileCollation collation;
    // The flags word ends furthest in, so one check covers both fields; a shorter page keeps the
    // zero defaults.
    if (page0.size() < kFlagsOffset + 4) return collation;
    collation.localeId = infrastructure::ReadUInt32LE(page0, kLocaleOffset);
    collation.caseSensitive = (infrastructure::ReadUInt32LE(page0, kFlagsOffset) & kCaseSensitiveFlag) != 0;
    return collation;
}

FileCollation ReadFileCollation(const std::string& path) {
    const domain::ByteVector page0 = infrastructure::ReadFirstPageRaw(path);
    return ReadFileCollation(domain::ByteSpan(page0));
}

}  // namespace sdf::parsing
