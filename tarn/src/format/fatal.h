// Fatal aborts for broken internal invariants: states that correct pages cannot reach. The text
// goes to standard error on a line of its own and the process aborts.
#pragma once

#include <string_view>

namespace tarn {

[[noreturn]] void fatal(std::string_view message);

}  // namespace tarn
