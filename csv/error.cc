/*
 * Builds the message text for each csv::Error kind from the fields its factory set. The kOpen and
 * kRead messages add the operating system's text for the stored errno, so message() can be shown
 * on its own.
 */
#include "csv/error.h"

#include <fmt/format.h>

#include "support/errors/quote.h"

namespace csv {

std::string Error::message() const {
  switch (kind_) {
    case Kind::kOpen:
      return fmt::format("Cannot open CSV file {}: {}", support::quote(path_),
                         support::SystemError(system_code_).message());
    case Kind::kRead:
      return fmt::format("Cannot read CSV input after line {}: {}", line_,
                         support::SystemError(system_code_).message());
    case Kind::kInvalidUtf8: return fmt::format("Invalid UTF-8 in field {} of the record on line {}", field_, line_);
    case Kind::kUnequalLengths:
      return fmt::format("Record on line {} has {} fields, but the first record has {}", line_, found_, expected_);
    case Kind::kUnterminatedQuote:
      return fmt::format("Quoted field {} of the record on line {} is not closed at the end of the input", field_,
                         line_);
  }
  // Reached only for a kind value outside the five enumerators, and then gives an empty message.
  return {};
}

}  // namespace csv
