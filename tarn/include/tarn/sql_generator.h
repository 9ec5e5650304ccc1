// The CREATE TABLE statement for a column list, so that the table the loader writes pages for
// can be created with exactly the configured columns:
//
//   CREATE TABLE "metric_archive"("instance_id" integer NOT NULL, "value" double precision);
//
// Names are written as quoted identifiers (quote_identifier), so that whatever a name holds
// it stays one name of the one statement; types by their canonical names (date and time
// formats are not part of the type).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "tarn/columns.h"

namespace tarn::sql_generator {

// Where the statement goes, one piece at a time. A failed write ends the statement; what was
// written before stays written.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual tl::expected<void, support::ErrorPtr> write(std::string_view bytes) = 0;
};

// Collects the pieces in memory; never fails.
class StringSink : public ByteSink {
 public:
  tl::expected<void, support::ErrorPtr> write(std::string_view bytes) override {
    text_.append(bytes);
    return {};
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

// `name` as an SQL quoted identifier: between double quotes, each double quote inside doubled
// ("we""ird" for we"ird).
std::string quote_identifier(std::string_view name);

// Writes the statement for `columns` into `writer`. Columns named, byte for byte, in
// `lob_column_names` hold large-object OIDs and are declared oid whatever their configured
// type. Fails with the first error of the writer, unchanged.
tl::expected<void, support::ErrorPtr> generate_create_table(ByteSink& writer, std::string_view table_name,
                                                            TupleDescription columns,
                                                            std::vector<std::string> lob_column_names);

}  // namespace tarn::sql_generator
