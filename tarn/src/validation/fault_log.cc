/*
 * Each fault, whether given as an error or as preformatted text, counts against one shared limit,
 * and finish() later reports how many went unlogged. add also keeps the first csv::Error that
 * carries a system error code as the pass's input failure.
 */
#include "tarn/src/validation/fault_log.h"

#include "support/log/log.h"
#include "tarn/validate.h"

namespace tarn::validation {

FaultLog::FaultLog(const std::string& path, uint64_t limit) : context_(file_context(path)), limit_(limit) {}

std::optional<::csv::Error> input_failure_of(const support::ErrorBase& error, uint64_t line) {
  if (const auto* read = dynamic_cast<const ::csv::Error*>(&error)) {
    if (read->os_code()) return *read;
    return std::nullopt;
  }
  if (auto code = support::os_code_in_chain(error)) return ::csv::Error::read(line, *code);
  return std::nullopt;
}

void FaultLog::note_input_failure(const ::csv::Error& failure) {
  if (!input_failure_) input_failure_ = failure;
}

void FaultLog::add(const support::ErrorBase& error) {
  if (const auto* read = dynamic_cast<const ::csv::Error*>(&error); read != nullptr && read->os_code()) {
    note_input_failure(*read);
  }
  // count_ is raised before the test, so with limit 2 the first two faults are logged (0 < 2, 1 <
  // 2) and the third is only counted.
  if (count_++ < limit_) support::log::error(kLogTarget, "{}", text_of(error));
}

void FaultLog::add_text(std::string_view text) {
  if (count_++ < limit_) support::log::error(kLogTarget, "{}", text);
}

void FaultLog::finish() const {
  if (count_ <= limit_) return;
  support::log::error(kLogTarget, "{} faults in total, {} of them not logged (general.max_logged_faults is {}){}",
                      count_, count_ - limit_, limit_, context_);
}

}  // namespace tarn::validation
