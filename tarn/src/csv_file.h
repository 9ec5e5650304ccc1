// The library's entry points for one CSV file, behind tarn/validate.h and tarn/load.h; the
// forms here also take what only tests and benchmarks turn (the validation chunk size, a load
// into the file numbers the configuration names).
//
//  * validate() reads the whole file in the standard dialect (comma, doubled quotes, header row,
//    equal field counts) and parses every field with its column's type, logging the faults
//    under "tarn::data_source::csv", each naming the file after its own text (up to a limit
//    per file). It uses the column list only, never the loader's dialect,
//    and runs before anything exists on the server. Given the key columns it also finds the
//    file's partition key (tarn/key.h): one instance value, the time range, the records.
//  * insert_values() loads the file: it starts the parallel loader frame, reads the records in
//    the configured dialect into pooled chunks of general.chunk_size records, hands each full
//    chunk to the workers, and lets the frame collect the result.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <tl/expected.hpp>

#include "csv/error.h"
#include "tarn/columns.h"
#include "tarn/config.h"
#include "tarn/delayed_messages.h"
#include "tarn/error.h"
#include "tarn/key.h"
#include "tarn/load.h"
#include "tarn/src/validation/fault_log.h"
#include "tarn/validate.h"

namespace tarn::csv_file {

using ::tarn::file_context;
using validation::kLogTarget;

using Error = ValidationFaults;
using ::tarn::ContentDigest;
using ::tarn::ValidationError;
using ::tarn::ValidationSummary;

// How a validation pass shares out its work: with workers (general.threads of the loader
// configuration), the calling thread reads the file while `workers` threads check its records
// in chunks of at most `chunk_size` records (fewer for wide rows) and another hashes it; with
// none (or chunks of none) the calling thread does it all. What the pass logs and returns is
// the same. The chunks are larger than the load's (general.chunk_size): a validation worker
// does less per record, and every hand-over that wakes a worker costs the reading thread.
struct ValidationThreads {
  uint64_t workers = 0;
  uint64_t chunk_size = 1024;
};

// The validation pass over the file open at `fd` (named `name` in its records) with `options`,
// whose digest flag and thread count play no part: with `digest` the content is hashed, and
// `threads` shares out the work.
tl::expected<ValidationSummary, ValidationError> validate(int fd, const std::string& name,
                                                          const TupleDescription& columns,
                                                          const ValidationOptions& options, ContentDigest* digest,
                                                          ValidationThreads threads);

// The validation pass over the file at `path` against `columns`, its first row a header row
// that is not checked. With `digest`, the bytes the
// pass reads are hashed on the way, and *digest is set when the pass succeeds (a digest that
// cannot be computed counts as a fault). With `key`, every record must carry the first
// record's instance value (compared as same_key_value does) and a time: a record with another
// identifier is a fault naming its line and both values (logged once, for the first such
// record), a NULL in either key column one per record. `key->time` must be a timestamp
// column. The first `max_logged_faults` faults are logged one by one; any further ones are
// counted, and one record at the end gives the total (general.max_logged_faults). No thread
// of the pass outlives the call.
tl::expected<ValidationSummary, ValidationError> validate(
    const std::string& path, const TupleDescription& columns, ContentDigest* digest = nullptr,
    std::optional<KeyColumns> key = std::nullopt,
    uint64_t max_logged_faults = config::GeneralConfig{}.max_logged_faults, ValidationThreads threads = {});

// The load of one CSV file into the relation files the configuration names
// (LoadTarget::from_config): load() for a program that keeps its file numbers there.
tl::expected<void, error::Error> insert_values(const config::Config& config, const std::optional<std::string>& input,
                                               const std::string& directory,
                                               std::shared_ptr<delayed_messages::DelayedMessages> messages,
                                               const std::optional<KeyBounds>& bounds = std::nullopt);

}  // namespace tarn::csv_file
