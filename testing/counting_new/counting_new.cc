// Replaces the global operator new with one that counts, for the programs that check that a hot
// path does not allocate. Linked only into those programs: every other one keeps the standard
// operator (and the sanitizers' checks of new/delete pairing).
#include "testing/counting_new/counting_new.h"

#include <atomic>
#include <cstdlib>
#include <new>

// The replacement pairs malloc with free throughout, which GCC cannot see through inlining
// (the sanitizer builds inline more and warn).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
std::atomic<size_t> allocations{0};
}  // namespace

void* operator new(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace scree_testing {

size_t allocations_so_far() { return allocations.load(std::memory_order_relaxed); }

}  // namespace scree_testing
