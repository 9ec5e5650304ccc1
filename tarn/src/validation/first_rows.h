// What a validation pass reads of a file's first rows before its records: the header row's
// verdict and the first field as the load will read it. Each reads the file again from its first
// byte through the pass's descriptor, with a reader of its own, so the pass itself stays one
// sequential read of the whole file.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "csv/dialect.h"
#include "csv/error.h"
#include "tarn/columns.h"
#include "tarn/validate.h"

namespace tarn::validation {

// Moves the offset of `fd` back to its first byte; the reader's error when it cannot (a pipe).
tl::expected<void, ::csv::Error> rewind(int fd);

// Ok when the first row of the file at `fd`, in the validation dialect, names `columns` in their
// order, byte for byte. Otherwise why not: HeaderMismatch, naming the file as `name`, the
// configured names and the names found, when the row cannot be parsed, the file has none, or it
// names other columns; the reader's csv::Error when the file cannot be read (no verdict on it).
tl::expected<void, ValidationError> match_header(int fd, const std::string& name, const TupleDescription& columns);

// The first field of the first data record of the file at `fd`, read in `dialect`.
FirstField first_field(int fd, const ::csv::Dialect& dialect);

}  // namespace tarn::validation
