/*
 * Gives each integer parse fault its fixed message; the text depends only on the kind, since the
 * error carries neither the text nor the target type.
 */
#include "tarn/src/types/integers.h"

namespace tarn::types::integers {

std::string Error::message() const {
  switch (kind_) {
    case Kind::kEmpty: return "cannot parse integer from empty string";
    case Kind::kInvalidDigit: return "invalid digit found in string";
    case Kind::kPosOverflow: return "number too large to fit in target type";
    case Kind::kNegOverflow: return "number too small to fit in target type";
  }
  return {};
}

}  // namespace tarn::types::integers
