// The optional check of a file's header row against the configured columns.
//
// The load takes the first row of a file for its header and never reads it as data. A
// producer that writes a file in two steps (the header row, closed; the rows, appended later)
// can have the first step loaded and moved away, and the rows land in a new file whose first
// row is data: that row would be lost without a word. With the check on, such a file fails
// validation instead (and goes to scree_error, whole).
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "tarn/columns.h"

namespace scree {

// Ok when the first row of the file at `path`, read as the validation pass reads it, has
// exactly the names of `columns`, in their order (byte for byte). Otherwise the reason, which
// names the file, the configured names and the names found: the file cannot be opened or read,
// is empty, or its first row names other columns.
tl::expected<void, std::string> check_header(const std::string& path, const tarn::TupleDescription& columns);

}  // namespace scree
