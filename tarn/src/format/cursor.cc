/*
 * Out-of-line slow paths for Cursor writes that are longer than the area left.
 */
#include "tarn/src/format/cursor.h"

namespace tarn {

std::string WriteError::message() const { return "failed to write whole buffer"; }

// Copies only the bytes that fit, then pins position_ at end_ so every later write fails too.
WriteResult Cursor::write_partial(const void* data, size_t /*length*/) {
  if (position_ != end_) std::memcpy(position_, data, remaining());
  position_ = end_;
  return tl::unexpected(WriteError());
}

WriteResult Cursor::zeros_partial(size_t /*length*/) {
  if (position_ != end_) std::memset(position_, 0, remaining());
  position_ = end_;
  return tl::unexpected(WriteError());
}

}  // namespace tarn
