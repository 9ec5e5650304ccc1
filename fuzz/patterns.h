// Date and time patterns the fuzz programs choose from: the four defaults of the column
// types and patterns that reach the reader's other specifiers, alone and in combination.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace scree_fuzz {

inline constexpr std::string_view kPatterns[] = {
    "%Y-%m-%d",
    "%Y-%m-%d %H:%M:%S%.f",
    "%H:%M:%S",
    "%H:%M:%S%:z",
    "%Y%m%d%H%M%S",
    "%d.%m.%Y %H:%M",
    "%s",
    "%s%.f %z",
    "%F %T%.f%z",
    "%e %b %Y %I:%M:%S %p",
    "%a, %d %B %Y %R",
    "%j/%Y %H:%M:%S.%f",
    "%D %T",
    "%y-%m-%d %H%%",
    "%A %d %h %y %I %p",
    "%Y-%m-%d %s",
};

inline std::string_view pattern(uint8_t selector) { return kPatterns[selector % std::size(kPatterns)]; }

}  // namespace scree_fuzz
