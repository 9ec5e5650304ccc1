// A readable form of a whole row for messages about oversized fields: one line per value with
// its variant, its length and its first bytes.
//
//   {
//   	 field #0, integer, 4 bytes: [42, 0, 0, 0]
//   	NULL
//   	 field #2, text, 30 bytes: [104, 101, ..., 32, ... ]
//   }
//
// Values longer than 20 bytes show their first 20 bytes and an ellipsis.
#pragma once

#include <string>

#include <fmt/format.h>

#include "tarn/src/format/tuple.h"

namespace tarn {

struct DisplayLargeTuple {
  TupleValues values;

  std::string to_string() const;
};

}  // namespace tarn

template <>
struct fmt::formatter<tarn::DisplayLargeTuple> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(const tarn::DisplayLargeTuple& tuple, Context& context) const {
    return fmt::formatter<std::string_view>::format(tuple.to_string(), context);
  }
};
