/*
 * Keeps text lines pushed from any thread, in push order, under one mutex; lines() hands back a
 * copy, so callers read without holding the lock.
 */
#include "tarn/delayed_messages.h"

#include <utility>

namespace tarn::delayed_messages {

void DelayedMessages::push(std::string line) {
  support::sync::MutexLock lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> DelayedMessages::lines() const {
  support::sync::MutexLock lock(mutex_);
  return lines_;
}

size_t DelayedMessages::size() const {
  support::sync::MutexLock lock(mutex_);
  return lines_.size();
}

}  // namespace tarn::delayed_messages
