// The validation pass's records checked on the calling thread: for small files, where starting
// workers costs more than they save, and when the workers cannot be started.
//
// The same checks as the pass on several threads (record_checks.h), in the same order, so both
// log the same faults with the same texts and find the same key.
#pragma once

#include <optional>
#include <vector>

#include "csv/reader.h"
#include "tarn/columns.h"
#include "tarn/key.h"
#include "tarn/src/validation/fault_log.h"
#include "tarn/src/validation/record_checks.h"

namespace tarn::validation {

// Reads `reader` to its end, or to its first fault that cannot be read past, and adds every
// fault to `faults`. With key columns, the result holds the key of the records whose key
// fields are there.
CheckedRecords check_records(::csv::Reader& reader, const std::vector<ColumnDescription>& columns,
                             std::optional<KeyColumns> key_columns, FaultLog& faults);

}  // namespace tarn::validation
