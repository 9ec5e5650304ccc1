// A bounded write position over a fixed byte area (a slice of a page).
//
// Every encoder writes through a Cursor. Writing past the end of the area copies the bytes that
// still fit and then fails with WriteError, the "write zero" I/O error: the area is never
// overrun, and the caller learns that the datum is incomplete. The cursor is two pointers and
// allocates nothing, so that it can sit on the hot path of building a tuple.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include <tl/expected.hpp>

#include "support/errors/error.h"

namespace tarn {

// An I/O error of writing into a bounded area. The only kind raised in this library is the
// area ending before the data did.
class WriteError : public support::ErrorBase {
 public:
  enum class Kind { kWriteZero };

  WriteError() = default;
  Kind kind() const { return Kind::kWriteZero; }
  // "failed to write whole buffer"
  std::string message() const override;
};

using WriteResult = tl::expected<void, WriteError>;

class Cursor {
 public:
  // The area [begin, end). REQUIRES: begin <= end.
  Cursor(uint8_t* begin, uint8_t* end) : position_(begin), end_(end) {}
  Cursor(uint8_t* begin, size_t length) : position_(begin), end_(begin + length) {}

  uint8_t* position() const { return position_; }
  size_t remaining() const { return static_cast<size_t>(end_ - position_); }

  // Copies `length` bytes, or as many as fit followed by WriteError.
  WriteResult write(const void* data, size_t length) {
    if (length <= remaining()) [[likely]] {
      // An empty source (an empty vector's data() may be null) is not handed to memcpy.
      if (length != 0) std::memcpy(position_, data, length);
      position_ += length;
      return {};
    }
    return write_partial(data, length);
  }

  // Writes `length` zero bytes under the same rule.
  WriteResult write_zeros(size_t length) {
    if (length <= remaining()) [[likely]] {
      if (length != 0) std::memset(position_, 0, length);
      position_ += length;
      return {};
    }
    return zeros_partial(length);
  }

  // Writes an integer (or float) in little-endian byte order. This library builds only for
  // little-endian hosts (checked below), so that is the host's own representation.
  template <class T>
  WriteResult write_le(T value) {
    static_assert(std::is_arithmetic_v<T>);
    return write(&value, sizeof value);
  }

 private:
  WriteResult write_partial(const void* data, size_t length);
  WriteResult zeros_partial(size_t length);

  uint8_t* position_;
  uint8_t* end_;
};

static_assert(std::endian::native == std::endian::little,
              "the on-disk formats are written by copying little-endian host values");

}  // namespace tarn
