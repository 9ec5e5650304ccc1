/*
 * Reads a file's first row with the validation dialect, compares it field by field with the
 * configured column names, and turns each way of failing into a message. A file that cannot be
 * opened, has no rows, or names other columns yields the reason text.
 */
#include "tool/src/header_check.h"

#include <fmt/format.h>

#include "csv/dialect.h"
#include "csv/reader.h"
#include "support/errors/quote.h"

namespace scree {
namespace {

// Header fields are raw bytes that may not be valid UTF-8; lossy_utf8 makes them printable before
// quoting. The names are joined with ", ", so an empty row gives an empty string.
std::string quoted_names(const csv::Record& row) {
  std::string text;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) text += ", ";
    text += support::quote(support::lossy_utf8(row.field(i)));
  }
  return text;
}

std::string quoted_names(const tarn::TupleDescription& columns) {
  std::string text;
  for (const tarn::ColumnDescription& column : columns.columns) {
    if (!text.empty()) text += ", ";
    text += support::quote(column.name);
  }
  return text;
}

// The sizes are compared first, so columns[i] below stays in range. The comparison is byte for
// byte, so a header "ID" does not name a column "id".
bool names_columns(const csv::Record& row, const tarn::TupleDescription& columns) {
  if (row.size() != columns.size()) return false;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row.field(i) != columns.columns[i].name) return false;
  }
  return true;
}

}  // namespace

tl::expected<void, std::string> check_header(const std::string& path, const tarn::TupleDescription& columns) {
  const std::string file = support::quote(path);
  auto reader = csv::Reader::open(path, csv::Dialect::validation());
  if (!reader) return tl::unexpected(fmt::format("Unable to read the header row of {}: {}", file, reader.error().message()));
  auto read = reader->read_header();
  if (!read) return tl::unexpected(fmt::format("Unable to read the header row of {}: {}", file, read.error().message()));
  // read_header succeeds with false when the file has no row at all.
  if (!*read) return tl::unexpected(fmt::format("File {} has no header row; expected {}", file, quoted_names(columns)));
  // A header "a,b" against columns a, b, c fails on the size check, and the message shows the
  // expected names (a, b, c) and the names found (a, b), each quoted.
  if (!names_columns(reader->header(), columns)) {
    return tl::unexpected(fmt::format("The header row of {} does not name the configured columns in order: expected {}, found {}",
                                      file, quoted_names(columns), quoted_names(reader->header())));
  }
  return {};
}

}  // namespace scree
