/*
 * Builds a types error's message from its kind alone, using the stored value text and, for a field
 * that failed to parse, the column type's name.
 */
#include "tarn/src/types/error.h"

#include <fmt/format.h>

namespace tarn::types {

std::string Error::message() const {
  switch (kind_) {
    case Kind::kParseValue: return fmt::format("Cannot to parse \"{}\" as {}", value_, pgtype_.name());
    case Kind::kUnsupportedBoolIdentifier: return fmt::format("Unsupported bool identifier: \"{}\"", value_);
    case Kind::kPgTypeParse: return fmt::format("Cannot parse: \"{}\"", value_);
  }
  return {};
}

}  // namespace tarn::types
