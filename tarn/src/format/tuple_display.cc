/*
 * Renders a row of optional values as a multi-line listing: a null slot prints NULL, any other
 * value prints its index, display name, byte length and then its serialized bytes as decimal
 * numbers.
 */
#include "tarn/src/format/tuple_display.h"

#include <iterator>

#include "tarn/src/format/serialize.h"

namespace tarn {
namespace {

constexpr size_t kShownBytes = 20;

}  // namespace

std::string DisplayLargeTuple::to_string() const {
  std::string text = "{\n";
  auto out = std::back_inserter(text);
  for (size_t index = 0; index < values.size(); ++index) {
    const auto& value = values[index];
    if (!value) {
      text += "\tNULL\n";
      continue;
    }
    const std::string data = bytes(*value);
    fmt::format_to(out, "\t field #{}, {}, {} bytes: ", index, display_name(*value), data.size());
    // Above 20 bytes, e.g. 30, only bytes 0..19 print, each with a trailing comma, before the
    // ellipsis.
    if (data.size() > kShownBytes) {
      text += '[';
      for (size_t i = 0; i < kShownBytes; ++i) fmt::format_to(out, "{}, ", static_cast<uint8_t>(data[i]));
      text += "... ]\n";
    } else {
      text += '[';
      for (size_t i = 0; i < data.size(); ++i) {
        if (i > 0) text += ", ";
        fmt::format_to(out, "{}", static_cast<uint8_t>(data[i]));
      }
      text += "]\n";
    }
  }
  text += "}\n";
  return text;
}

}  // namespace tarn
