// The result of a failed validation pass over a CSV file.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "support/errors/error.h"

namespace tarn::data_source::csv {

// The number of faults the pass found and logged (faults, not records: a record with two bad
// fields counts twice).
class Error : public support::ErrorBase {
 public:
  explicit Error(uint64_t faults) : faults_(faults) {}
  uint64_t faults() const { return faults_; }
  std::string message() const override { return fmt::format("Total errors in csv file: '{}'", faults_); }

 private:
  uint64_t faults_;
};

}  // namespace tarn::data_source::csv
