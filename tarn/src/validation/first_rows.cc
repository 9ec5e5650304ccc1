#include "tarn/src/validation/first_rows.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "csv/reader.h"
#include "csv/record.h"
#include "support/errors/quote.h"

namespace tarn::validation {
namespace {

// A header row is short: a reader of the load's buffer size reads little beyond it.
constexpr size_t kBufferSize = ::csv::Reader::kLoadBufferSize;

std::string quoted_names(const ::csv::Record& row) {
  std::string text;
  for (size_t i = 0; i < row.size(); ++i) {
    if (i > 0) text += ", ";
    text += support::quote_value(row.field(i));
  }
  return text;
}

std::string quoted_names(const TupleDescription& columns) {
  std::string text;
  for (const ColumnDescription& column : columns.columns) {
    if (!text.empty()) text += ", ";
    text += support::quote(column.name);
  }
  return text;
}

bool names_columns(const ::csv::Record& row, const TupleDescription& columns) {
  // The field counts must agree before any name is compared, and names must match exactly, byte
  // for byte, so a trailing blank or a different case is a mismatch.
  if (row.size() != columns.size()) return false;
  for (size_t i = 0; i < row.size(); ++i) {
    if (row.field(i) != columns.columns[i].name) return false;
  }
  return true;
}

}  // namespace

tl::expected<void, ::csv::Error> rewind(int fd) {
  // lseek returns the resulting offset, so any value but 0 is a failure, including -1 on a pipe,
  // and it is reported with errno.
  if (::lseek(fd, 0, SEEK_SET) != 0) return tl::unexpected(::csv::Error::read(0, errno));
  return {};
}

tl::expected<void, ValidationError> match_header(int fd, const std::string& name, const TupleDescription& columns) {
  const std::string file = support::quote(name);
  // Errors that carry a system code are returned unchanged, while parse errors become a
  // HeaderMismatch naming the quoted file.
  const auto unreadable = [&](const ::csv::Error& error) {
    // A read that failed says nothing of the row.
    if (error.os_code()) return tl::unexpected(ValidationError(error));
    return tl::unexpected(
        ValidationError(HeaderMismatch(fmt::format("Unable to read the header row of {}: {}", file, error.message()))));
  };
  if (auto rewound = rewind(fd); !rewound) return unreadable(rewound.error());
  ::csv::Reader reader = ::csv::Reader::from_fd(fd, ::csv::Dialect::validation(), kBufferSize);
  auto read = reader.read_header();
  if (!read) return unreadable(read.error());
  if (!*read) {
    return tl::unexpected(ValidationError(
        HeaderMismatch(fmt::format("File {} has no header row; expected {}", file, quoted_names(columns)))));
  }
  if (!names_columns(reader.header(), columns)) {
    return tl::unexpected(ValidationError(HeaderMismatch(
        fmt::format("The header row of {} does not name the configured columns in order: expected {}, found {}", file,
                    quoted_names(columns), quoted_names(reader.header())))));
  }
  return {};
}

FirstField first_field(int fd, const ::csv::Dialect& dialect) {
  FirstField first;
  if (auto rewound = rewind(fd); !rewound) {
    first.error = support::share(std::move(rewound.error()));
    return first;
  }
  ::csv::Reader reader = ::csv::Reader::from_fd(fd, dialect, kBufferSize);
  ::csv::Record record;
  auto got = reader.read_record(record);
  if (!got) {
    first.error = support::share(std::move(got.error()));
  } else if (*got && !record.empty()) {
    first.text = std::string(record.field(0));
  }
  return first;
}

}  // namespace tarn::validation
