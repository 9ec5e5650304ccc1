/*
 * Checks a file's records on the calling thread. check_records reads each record into one reused
 * Record, parses it with one parser per column, and passes records whose key fields parsed to a
 * KeyTracker. The tracker logs NULL keys and keeps the first instance value and the time range.
 * Reader faults are logged where they occur; a resumable one lets the loop go on.
 */
#include "tarn/src/validation/sequential_validation.h"

#include <algorithm>
#include <cstdint>
#include <string>

#include "tarn/src/types/field_parser.h"
#include "tarn/value.h"

namespace tarn::validation {

namespace {

// Follows the partition key of the records the pass reads.
class KeyTracker {
 public:
  explicit KeyTracker(KeyColumns columns) : columns_(columns) {}

  // Adds the record's key faults to `faults`; `values` are the record's parsed fields, both
  // key fields parsed.
  void add(const ::csv::Record& record, const std::vector<std::optional<PgObject>>& values, FaultLog& faults) {
    if (!check_key_present(record, values, columns_, [&](const support::ErrorBase& e) { faults.add(e); })) return;
    const std::optional<PgObject>& instance = values[columns_.instance];
    const int64_t time = values[columns_.time]->integer;
    // The first record with a present key fixes the instance that every later record is compared
    // to, and it starts both ends of the time range.
    if (!key_) {
      key_ = KeyBounds{columns_, *instance, time, time, 0};
      instance_text_ = std::string(record.field(columns_.instance));
      return;
    }
    // Times 5, then 3, then 9 leave the range at 3 to 9; a record with a differing instance still
    // widens the range, because this runs before the instance check.
    key_->min_time = std::min(key_->min_time, time);
    key_->max_time = std::max(key_->max_time, time);
    // Only the first differing record is logged, so a file of two instances gives one fault
    // however many of its records differ.
    if (!mismatch_logged_ && !same_key_value(instance, key_->instance)) [[unlikely]] {
      mismatch_logged_ = true;
      faults.add(instance_mismatch_fault(record.line(), record.field(columns_.instance), instance_text_));
    }
  }

  const std::optional<KeyBounds>& key() const { return key_; }
  const std::string& instance_text() const { return instance_text_; }

 private:
  KeyColumns columns_;
  std::optional<KeyBounds> key_;
  std::string instance_text_;
  bool mismatch_logged_ = false;
};

}  // namespace

CheckedRecords check_records(::csv::Reader& reader, const std::vector<ColumnDescription>& columns,
                             std::optional<KeyColumns> key_columns, FaultLog& faults) {
  std::vector<std::optional<PgObject>> values(columns.size());  // reused: parsing allocates nothing
  const std::vector<parsable_primitive::FieldParser> parsers = field_parsers(columns);
  ::csv::Record record;
  uint64_t records = 0;
  std::optional<KeyTracker> key;
  if (key_columns) key.emplace(*key_columns);
  auto fault = [&](const support::ErrorBase& error) { faults.add(error); };
  for (;;) {
    auto got = reader.read_record(record);
    if (!got) {
      faults.add(got.error());
      // An input failure is reported again on every call: the pass ends with it.
      if (!got.error().resumable()) break;
      continue;
    }
    if (!*got) break;
    ++records;
    // check_fields returns false when there are no key columns, so `key` is set whenever add is
    // reached.
    if (check_fields(record, parsers, key_columns, values, fault)) key->add(record, values, faults);
  }
  if (!key) return CheckedRecords{records, std::nullopt, ""};
  return CheckedRecords{records, key->key(), key->instance_text()};
}

}  // namespace tarn::validation
