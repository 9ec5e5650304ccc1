/*
 * Prints the message (%.*s needs no terminating null), flushes stderr so the line is not lost,
 * then aborts.
 */
#include "tarn/src/format/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace tarn {

void fatal(std::string_view message) {
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

}  // namespace tarn
