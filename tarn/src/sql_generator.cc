/*
 * Writes a CREATE TABLE statement for one table to a ByteSink. Each piece of text is a write of
 * its own, and the first write that fails ends the statement. The table and column names are
 * double-quoted, and columns that the lob map marks are declared with the oid type.
 */
#include "tarn/sql_generator.h"

#include <initializer_list>
#include <utility>

#include "tarn/src/types/lob.h"

namespace tarn::sql_generator {

// Wraps the name in double quotes and doubles each quote inside it, so a"b becomes "a""b" and an
// empty name becomes "".
std::string quote_identifier(std::string_view name) {
  std::string quoted = "\"";
  for (const char c : name) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  quoted += '"';
  return quoted;
}

tl::expected<void, support::ErrorPtr> generate_create_table(ByteSink& writer, std::string_view table_name,
                                                            TupleDescription columns,
                                                            std::vector<std::string> lob_column_names) {
  // Each column named in lob_column_names is declared with the type the conversion gives it, not
  // the one it has in `columns`.
  const TupleDescription declared =
      columns.convert_to_lob_support(types::lob::produce_lob_map(lob_column_names, columns));

  // Every piece is a write of its own; the first failure ends the statement.
  const auto write =
      [&writer](std::initializer_list<std::string_view> pieces) -> tl::expected<void, support::ErrorPtr> {
    for (const std::string_view piece : pieces) {
      if (auto written = writer.write(piece); !written) return written;
    }
    return {};
  };

  if (auto written = write({"CREATE TABLE ", quote_identifier(table_name), "("}); !written) return written;
  for (size_t i = 0; i < declared.columns.size(); ++i) {
    const ColumnDescription& column = declared.columns[i];
    if (i > 0) {
      if (auto written = write({", "}); !written) return written;
    }
    const std::string type_name = column.pg_type.name();
    if (auto written = write({quote_identifier(column.name), " ", type_name}); !written) return written;
    // Only columns whose not_null is set get the NOT NULL clause; columns marked [nullable] get no
    // clause.
    if (column.not_null) {
      if (auto written = write({" NOT NULL"}); !written) return written;
    }
  }
  // Closes the column list and ends the line. A table with no columns gives CREATE TABLE "t"();
  // and a newline.
  return write({");", "\n"});
}

}  // namespace tarn::sql_generator
