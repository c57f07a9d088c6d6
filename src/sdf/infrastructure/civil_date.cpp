/*
 * Turns a day count into year, month and day: shift to days since 0000-03-01, floor-divide into
 * 400-year eras, find the year and day within March-based years, then map months back to
 * January-based ones.
 */
#include "sdf/infrastructure/civil_date.hpp"

namespace sdf::infrastructure {

CivilDate CivilFromDays(std::int64_t days) {
    const std::int64_t z = days + 719468;  // days since 0000-03-01
    // Subtracting 146096 first makes the division round down for negative z.
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const std::int64_t dayOfEra = z - era * 146097;
    const std::int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t mp = (5 * dayOfYear + 2) / 153;  // months since March
    CivilDate out;
    out.day = static_cast<int>(dayOfYear - (153 * mp + 2) / 5 + 1);
    out.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    out.year = yearOfEra + era * 400 + (out.month <= 2 ? 1 : 0);
    return out;
}

}  // namespace sdf::infrastructure
