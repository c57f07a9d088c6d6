#pragma once

// Days since 1970-01-01 as a date of the proleptic Gregorian calendar (the
// one the engine's datetime counts in, extended backwards), by the usual
// era arithmetic: 400-year eras of 146097 days, years starting in March so
// that the leap day comes last.

#include <cstdint>

namespace sdf::infrastructure {

struct CivilDate {
    std::int64_t year = 1970;
    int month = 1;  // 1-12
    int day = 1;    // 1-31
};

// The date `days` days after 1970-01-01 (before it when negative).
CivilDate CivilFromDays(std::int64_t days);

}  // namespace sdf::infrastructure
