#include "tarn/src/validation/fault_log.h"

#include "support/log/log.h"
#include "tarn/validate.h"

namespace tarn::validation {

FaultLog::FaultLog(const std::string& path, uint64_t limit) : context_(file_context(path)), limit_(limit) {}

void FaultLog::add(const support::ErrorBase& error) {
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
