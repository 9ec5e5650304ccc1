#include "tool/src/load_metrics.h"

#include <time.h>

#include <utility>

namespace scree {

// The listener runs without the lock: it may take snapshots itself.
template <class Change>
void LoadMetrics::update(Change change) {
  Snapshot state;
  std::function<void(const Snapshot&)> listener;
  {
    support::sync::MutexLock lock(mutex_);
    change(state_);
    state = state_;
    listener = listener_;
  }
  if (listener) listener(state);
}

void LoadMetrics::loaded(const std::string& name, uint64_t rows, uint64_t bytes, double seconds) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  update([&](Snapshot& state) {
    ++state.loaded;
    state.rows += rows;
    state.bytes += bytes;
    size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    ++state.in_bucket[bucket];
    state.seconds += seconds;
    state.last_success = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
    state.last_file = name;
  });
}

void LoadMetrics::failed() {
  update([](Snapshot& state) { ++state.failed; });
}

void LoadMetrics::skipped() {
  update([](Snapshot& state) { ++state.skipped; });
}

void LoadMetrics::paused(RetryCause cause) {
  update([cause](Snapshot& state) {
    for (size_t i = 0; i < kRetryCauses.size(); ++i) {
      if (kRetryCauses[i] == cause) ++state.retries[i];
    }
  });
}

LoadMetrics::Snapshot LoadMetrics::snapshot() const {
  support::sync::MutexLock lock(mutex_);
  return state_;
}

void LoadMetrics::on_change(std::function<void(const Snapshot&)> listener) {
  support::sync::MutexLock lock(mutex_);
  listener_ = std::move(listener);
}

LoadMetrics& load_metrics() {
  static LoadMetrics metrics;
  return metrics;
}

}  // namespace scree
