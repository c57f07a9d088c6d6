/*
 * Turns catalog codes into text and back: foreign key actions into SQL keywords, stored action
 * codes into the ReferentialAction enum, and a column's type code with its size, precision and
 * scale into SQL type text.
 */
#include "sdf/domain/table_info.hpp"

namespace sdf::domain {

std::string_view NameOf(ReferentialAction action) {
    switch (action) {
        case ReferentialAction::Cascade: return "CASCADE";
        case ReferentialAction::SetNull: return "SET NULL";
        case ReferentialAction::SetDefault: return "SET DEFAULT";
        // NoAction leaves the switch rather than returning here, so an enum value outside the four
        // named ones also reaches the final return and reads as "NO ACTION".
        case ReferentialAction::NoAction: break;
    }
    return "NO ACTION";
}

std::optional<ReferentialAction> ReferentialActionFromCode(std::uint32_t code) {
    // Accepts exactly the codes 0 to 3, which relies on the enumerators running contiguously from
    // 0: code 2 gives SetNull, code 4 gives nullopt.
    if (code > static_cast<std::uint32_t>(ReferentialAction::SetDefault)) return std::nullopt;
    return static_cast<ReferentialAction>(code);
}

std::string SqlTypeText(std::uint16_t code, std::uint16_t size, std::uint8_t precision, std::uint8_t scale) {
    // nchar and nvarchar sizes are stored in bytes, two per character.
    switch (code) {
        case 0: return "tinyint";
        case 1: return "smallint";
        case 3: return "int";
        case 5: return "bigint";
        // Integer division drops an odd byte: size 80 gives "nchar(40)", and so does 81.
        case 7: return "nchar(" + std::to_string(size / 2) + ")";
        case 8: return "nvarchar(" + std::to_string(size / 2) + ")";
        case 9: return "ntext";
        case 10: return "binary(" + std::to_string(size) + ")";
        case 11: return "varbinary(" + std::to_string(size) + ")";
        case 12: return "image";
        case 13: return "datetime";
        case 14: return "uniqueidentifier";
        case 15: return "bit";
        case 16: return "real";
        case 17: return "float";
        case 18: return "money";
        // Precision and scale are promoted to int by std::to_string, so they print as digits
        // rather than characters: 18 and 2 give "numeric(18,2)".
        case 19: return "numeric(" + std::to_string(precision) + "," + std::to_string(scale) + ")";
        // Codes absent from the switch (2, 4, 6 among them) land here, e.g. "unknown(2)".
        default: return "unknown(" + std::to_string(code) + ")";
    }
}

}  // namespace sdf::domain
