#include "csv/record.h"

#include "support/errors/quote.h"

namespace csv {

std::string Record::to_string() const {
  std::string text = "[";
  for (size_t i = 0; i < size(); ++i) {
    if (i > 0) text += ", ";
    text += support::quote(field(i));
  }
  text += ']';
  return text;
}

}  // namespace csv
