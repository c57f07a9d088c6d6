#pragma once

// How the database compares text, from the file header (page 0, never
// enciphered in these bytes):
//
//   offset  width  content
//   0x28    4      locale: a Windows LCID (1033 en-US, 1046 pt-BR, 3082 es-ES, ...)
//   0x38    4      flags; bit 2 (value 4) set: a case-sensitive database

#include <cstdint>
#include <string>

#include "sdf/domain/byte_span.hpp"

namespace sdf::parsing {

struct FileCollation {
    std::uint32_t localeId = 0;
    bool caseSensitive = false;

    bool operator==(const FileCollation& o) const {
        return localeId == o.localeId && caseSensitive == o.caseSensitive;
    }
};

// From page 0's bytes; a page too short for the fields reads as zeros.
FileCollation ReadFileCollation(domain::ByteSpan page0);
// From the file's page 0 as stored, without opening the database; fails as
// the file's first read does ("cannot open file", too small).
FileCollation ReadFileCollation(const std::string& path);

}  // namespace sdf::parsing
