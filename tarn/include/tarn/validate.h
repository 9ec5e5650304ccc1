// The validation pass over one CSV file: what a program runs before it creates anything on the
// server for the file.
//
// The pass reads the whole file in the standard dialect (comma, doubled quotes, header row,
// equal field counts) and parses every field with its column's type, logging each fault with
// the file's name after its text (up to a limit per file). It uses the column list only, never
// the loader's dialect. What it returns describes exactly the bytes it read, even when the
// file changes later: the record count, the partition key, the content's hash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "csv/error.h"
#include "support/errors/error.h"
#include "tarn/config.h"
#include "tarn/key.h"
#include "tarn/columns.h"

namespace tarn {

// A pass that found faults: their number (faults, not records: a record with two bad fields
// counts twice). Each was logged.
class ValidationFaults : public support::ErrorBase {
 public:
  explicit ValidationFaults(uint64_t faults) : faults_(faults) {}
  uint64_t faults() const { return faults_; }
  std::string message() const override { return fmt::format("Total errors in csv file: '{}'", faults_); }

 private:
  uint64_t faults_;
};

// Why a validation pass failed: the file could not be opened (the CSV reader's error), or the
// pass found faults.
using ValidationError = std::variant<::csv::Error, ValidationFaults>;

// The file's size in bytes and the SHA-256 of those bytes (64 lower-case hex digits).
struct ContentDigest {
  uint64_t size = 0;
  std::string sha256;
  bool operator==(const ContentDigest&) const = default;
};

struct ValidationOptions {
  // The partition key's columns: every record must carry the first record's instance value
  // (compared as same_key_value does) and a time; `key->time` must be a timestamp column. A
  // record with another identifier is a fault naming its line and both values (logged once,
  // for the first such record), a NULL in either key column one per record.
  std::optional<KeyColumns> key;
  // Hash the bytes the pass reads (a digest that cannot be computed counts as a fault).
  bool digest = false;
  // Faults logged one by one; any further ones are counted, and one record at the end gives
  // the total (the loader's general.max_logged_faults).
  uint64_t max_logged_faults = config::GeneralConfig{}.max_logged_faults;
  // Workers that parse the records while the calling thread reads them (the loader's
  // general.threads); with none the calling thread does it all. What the pass logs and returns
  // is the same either way.
  uint64_t threads = 0;
};

// What a successful validation pass found besides "valid".
struct ValidationSummary {
  uint64_t records = 0;  // data records (the header row not counted)
  // With key columns and at least one record: the first record's instance value and field
  // text, and the smallest and largest time (microseconds since 2000-01-01).
  std::optional<KeyBounds> key;
  std::string instance_text;
  std::optional<ContentDigest> content;  // with options.digest
};

// How the records of a validation pass name their file, after their own text:
// ` (file "<path>")`, the path quoted. A program's own records on the pass's outcome use it too.
std::string file_context(const std::string& path);

// The validation pass over the file at `path` against `columns`.
tl::expected<ValidationSummary, ValidationError> validate(const std::string& path, const TupleDescription& columns,
                                                          const ValidationOptions& options);

}  // namespace tarn
