/*
 * Collects message lines from several threads under one mutex; lines() returns a copy, so callers
 * read a snapshot while pushes continue.
 */
#include "tarn/src/delayed_messages.h"

#include <utility>

namespace tarn::delayed_messages {

void DelayedMessages::push(std::string line) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(line));
}

std::vector<std::string> DelayedMessages::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

size_t DelayedMessages::size() const {
  std::lock_guard lock(mutex_);
  return lines_.size();
}

}  // namespace tarn::delayed_messages
