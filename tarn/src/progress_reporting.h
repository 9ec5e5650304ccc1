// Progress reporting of a load. A table writer tells its reporter about every page it has
// written; the only reporter of this system reports nothing and costs nothing.
#pragma once

#include <cstdint>

namespace tarn::progress_reporting {

// The interface a reporter type provides (checked at compile time, no virtual calls).
template <class R>
concept ProgressReporter = requires(R reporter, uint32_t block) {
  reporter.page_written(block);
};

struct NoOp {
  void page_written(uint32_t /*block_number*/) {}
};

}  // namespace tarn::progress_reporting
