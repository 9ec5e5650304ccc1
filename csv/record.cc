/*
 * Renders a record as a bracketed list of quoted field texts and compares two records field by
 * field.
 */
#include "csv/record.h"

#include "support/errors/quote.h"

namespace csv {

std::string Record::to_string() const {
  std::string text = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) text += ", ";
    text += support::quote_value(field(i));
  }
  text += ']';
  return text;
}

bool Record::operator==(const Record& other) const {
  // Comparing sizes first keeps the loop within both records' fields.
  if (line_ != other.line_ || size() != other.size()) return false;
  for (size_t i = 0; i < size(); ++i) {
    if (quoted(i) != other.quoted(i) || field(i) != other.field(i)) return false;
  }
  return true;
}

}  // namespace csv
