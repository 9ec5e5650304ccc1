// The validation pass's records checked on several threads.
//
// The calling thread reads the records into pooled chunks (pipeline/record_manager.h),
// noting the reader's own faults between the records where they occurred. Worker threads
// named "validator_<n>" take the chunks, run the checks of record_checks.h on every record
// and note each chunk's result: the texts of its first faults with their places, its fault
// count, and its key (the first instance value, the time range, the first record of another
// instance). Chunk buffers go back to the pool as soon as they are checked. An observer of the
// input (the file's digest) is fed on a thread of its own ("validator_input"): the reading
// thread only copies each block it reads into one of a few buffers in rotation.
//
// Results are folded into the file's in file order, under one lock, by whichever worker
// finished the chunk that is next: the faults reach the FaultLog in the order the pass on one
// thread adds them, with the same texts, and the one fault for a second instance identifier is
// placed after the faults of its own record. So the log, the count and the key are exactly
// those of the pass on one thread, however the chunks were cut and whichever worker ran first.
//
// Memory is bounded by the chunks in flight (four per worker queued, one per worker being
// checked, one being filled) and the input buffers in rotation; each chunk's result holds at
// most the log's limit of fault texts, so a file with a fault on every line formats no more
// texts than can be logged.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include <tl/expected.hpp>

#include "csv/reader.h"
#include "support/errors/error.h"
#include "tarn/columns.h"
#include "tarn/key.h"
#include "tarn/src/pipeline/input_file.h"
#include "tarn/src/validation/fault_log.h"
#include "tarn/src/validation/record_checks.h"

namespace tarn::validation {

// Reads `reader` to its end, or to its first fault that cannot be read past, with `workers`
// threads checking the records in chunks of `chunk_size` records, and adds every fault to
// `faults`. With `observer`, every byte read is handed to it, in order, on a thread of its own
// ("validator_input"); it has seen them all when the call returns. Fails, with nothing read
// and the reader untouched, when a thread cannot be started. No thread outlives the call: when
// an allocation fails on any thread, the others are wound down and std::bad_alloc is thrown in
// the calling thread. With `file` (the reader's input, which can be read again), the workers
// read the records' bytes from it themselves (pipeline/input_file.h) and chunk_size is not
// used; the reader must be at the input's start. REQUIRES: workers > 0, chunk_size > 0, the
// reader has no observer.
tl::expected<CheckedRecords, support::SystemError> check_records_in_parallel(
    ::csv::Reader& reader, const std::vector<ColumnDescription>& columns, std::optional<KeyColumns> key,
    FaultLog& faults, size_t workers, size_t chunk_size, ::csv::Reader::InputObserver* observer,
    std::shared_ptr<const pipeline::InputFile> file = nullptr);

}  // namespace tarn::validation
