// The delayed-message list of a load: text lines about problems that do not stop the load
// (a row skipped for an oversized field, a large object stored without its data, ...). The
// workers append to it; whoever created it may read it once the load is over.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "support/sync/mutex.h"

namespace tarn::delayed_messages {

// Thread-safe. One lock, held only while one line is appended or the list is copied.
class DelayedMessages {
 public:
  void push(std::string line);
  // A copy of the lines, in the order they were appended.
  std::vector<std::string> lines() const;
  size_t size() const;

 private:
  mutable support::sync::Mutex mutex_;
  std::vector<std::string> lines_ GUARDED_BY(mutex_);
};

}  // namespace tarn::delayed_messages
