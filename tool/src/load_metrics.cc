/*
 * Keeps one Snapshot under a mutex. Each report hands update() a lambda that changes the state;
 * the changed state and the listener are copied under the lock, and the listener is called after
 * it is released. snapshot() copies under the same lock, so a reader on another thread sees each
 * report whole.
 */
#include "tool/src/load_metrics.h"

#include <time.h>

#include <utility>

namespace scree {

// The listener runs without the lock: it may take snapshots itself.
template <class Change>
void LoadMetrics::update(Change change) {
  // Copies taken under the lock let the listener see this change's state, even if another thread
  // reports meanwhile.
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

namespace {

// Wall-clock time, since the value is reported as a point in time, not used to measure a duration.
double seconds_since_1970() {
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

}  // namespace

void LoadMetrics::loaded(const std::string& name, uint64_t rows, uint64_t bytes, double seconds) {
  const double now = seconds_since_1970();
  update([&](Snapshot& state) {
    ++state.loaded;
    state.rows += rows;
    state.bytes += bytes;
    // The first bound not below seconds picks the bucket: 0.3 passes 0.1 and 0.25 and stops at
    // 0.5, bucket 2; exactly 0.5 also lands in bucket 2; 5000 passes every bound and lands in
    // bucket 10, the +Inf one.
    size_t bucket = 0;
    while (bucket < kBuckets.size() && seconds > kBuckets[bucket]) ++bucket;
    ++state.in_bucket[bucket];
    state.seconds += seconds;
    state.last_success = now;
    state.last_file = name;
  });
}

void LoadMetrics::failed() {
  update([](Snapshot& state) { ++state.failed; });
}

void LoadMetrics::skipped() {
  update([](Snapshot& state) { ++state.skipped; });
}

void LoadMetrics::paused(RetryCause cause, uint64_t attempts) {
  update([cause, attempts](Snapshot& state) {
    // The loop finds the cause's position in kRetryCauses. Each cause is listed once, so one
    // counter is raised.
    for (size_t i = 0; i < kRetryCauses.size(); ++i) {
      if (kRetryCauses[i] == cause) ++state.retries[i];
    }
    // A later pause overwrites the cause, so the snapshot shows the latest one.
    state.paused = cause;
    state.pause_attempts = attempts;
  });
}

void LoadMetrics::resumed() {
  update([](Snapshot& state) {
    state.paused.reset();
    state.pause_attempts = 0;
  });
}

void LoadMetrics::move_failed() {
  update([](Snapshot& state) { ++state.moves_failed; });
}

void LoadMetrics::config_read() {
  const double now = seconds_since_1970();
  update([now](Snapshot& state) {
    state.reload_successful = true;
    state.config_read_at = now;
  });
}

void LoadMetrics::reload_failed() {
  update([](Snapshot& state) { state.reload_successful = false; });
}

void LoadMetrics::swap_files_deleted(uint64_t files, uint64_t bytes) {
  update([files, bytes](Snapshot& state) {
    state.swap_deleted += files;
    state.swap_deleted_bytes += bytes;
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
  // A function-local static: built on the first call, with initialization safe across threads.
  static LoadMetrics metrics;
  return metrics;
}

}  // namespace scree
