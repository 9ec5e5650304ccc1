// The fault records of one validation pass, logged under kLogTarget in the order the faults are
// found, each naming the file after its own text.
//
// Past `limit` faults are only counted (a file in another dialect has one on every line), and
// finish() adds one record saying how many there were. The threads of a parallel pass format a
// fault's text themselves (text_of) and hand it over; add_text logs it as add would have.
// Not thread-safe: one pass owns its log, and a parallel pass adds under its merging lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "csv/error.h"
#include "support/errors/error.h"

namespace tarn::validation {

// Where the records of a validation pass go (the name operators filter the log by).
inline constexpr const char* kLogTarget = "tarn::data_source::csv";

class FaultLog {
 public:
  FaultLog(const std::string& path, uint64_t limit);

  // Counts a fault, and logs it while fewer than `limit` were counted before. A fault that is
  // the reader's failure to read the input (a csv::Error with the system's error) is noted as
  // the pass's input failure too.
  void add(const support::ErrorBase& error);
  // The same for a fault whose record text is `text` (from text_of()).
  void add_text(std::string_view text);
  // Counts `faults` more faults without logging them: the faults past the limit of a part of
  // the file whose texts were never made.
  void count_unlogged(uint64_t faults) { count_ += faults; }

  // The text add() logs for `error`.
  std::string text_of(const support::ErrorBase& error) const { return support::error_chain(error, context_); }

  // Notes a failure to read the input that a thread of the pass met; the first one noted stays.
  void note_input_failure(const ::csv::Error& failure);
  // The first failure to read the input, if any: then the pass has no verdict on the file, whose
  // unread part may be sound, whatever faults it counted.
  const std::optional<::csv::Error>& input_failure() const { return input_failure_; }

  uint64_t count() const { return count_; }
  uint64_t limit() const { return limit_; }
  const std::string& context() const { return context_; }

  // The one record on the faults that were counted but not logged, if any.
  void finish() const;

 private:
  std::string context_;
  uint64_t limit_;
  uint64_t count_ = 0;
  std::optional<::csv::Error> input_failure_;
};

// `error` as a failure to read the input: a csv::Error that carries the system's error, or any
// other error with one in its chain (a range of the file read again), which is then taken as a
// read failure after `line`. None for a fault of the content.
std::optional<::csv::Error> input_failure_of(const support::ErrorBase& error, uint64_t line);

}  // namespace tarn::validation
