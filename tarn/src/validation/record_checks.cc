/*
 * Builds the single fault text logged for the first record whose instance identifier differs from
 * the file's first record, quoting both values with support::quote_value.
 */
#include "tarn/src/validation/record_checks.h"

#include <fmt/format.h>

#include "support/errors/quote.h"

namespace tarn::validation {

support::TextError instance_mismatch_fault(uint64_t line, std::string_view instance, std::string_view first_instance) {
  return support::TextError(fmt::format(
      "Record on line {} has instance identifier {}, but the first record has {}: a file holds one instance", line,
      support::quote_value(instance), support::quote_value(first_instance)));
}

}  // namespace tarn::validation
