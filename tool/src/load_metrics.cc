#include "tool/src/load_metrics.h"

#include <time.h>

#include <utility>

namespace scree {

void LoadMetrics::loaded(const std::string& name, uint64_t rows, uint64_t bytes, double seconds) {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  std::unique_lock<std::mutex> lock(mutex_);
  ++state_.loaded;
  state_.rows += rows;
  state_.bytes += bytes;
  size_t bucket = 0;
  while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
  ++state_.in_bucket[bucket];
  state_.seconds += seconds;
  state_.last_success = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  state_.last_file = name;
  changed(lock);
}

void LoadMetrics::failed() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++state_.failed;
  changed(lock);
}

void LoadMetrics::skipped() {
  std::unique_lock<std::mutex> lock(mutex_);
  ++state_.skipped;
  changed(lock);
}

LoadMetrics::Snapshot LoadMetrics::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_;
}

void LoadMetrics::on_change(std::function<void(const Snapshot&)> listener) {
  std::lock_guard<std::mutex> lock(mutex_);
  listener_ = std::move(listener);
}

// The listener runs without the lock: it may take snapshots itself.
void LoadMetrics::changed(std::unique_lock<std::mutex>& lock) {
  const Snapshot state = state_;
  const std::function<void(const Snapshot&)> listener = listener_;
  lock.unlock();
  if (listener) listener(state);
}

LoadMetrics& load_metrics() {
  static LoadMetrics metrics;
  return metrics;
}

}  // namespace scree
