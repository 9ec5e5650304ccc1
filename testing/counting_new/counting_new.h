#pragma once

#include <cstddef>

namespace scree_testing {

// Heap allocations made through the global operator new since the program started. Only
// programs linked with the scree_counting_new object library have the counting operator.
size_t allocations_so_far();

}  // namespace scree_testing
