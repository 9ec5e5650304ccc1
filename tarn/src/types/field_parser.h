// parsable_primitive::parse_into for one column, with the column's type looked up once.
//
// A load converts every field of every record; looking the column's type up in the type table
// for each field (its empty-field rules and its converter) cost as much as many conversions. A
// FieldParser holds those facts, and a load prepares one per column.
#pragma once

#include <optional>
#include <string_view>

#include <tl/expected.hpp>

#include "tarn/columns.h"
#include "tarn/src/types/parsable_primitive.h"
#include "tarn/src/types/type_table.h"
#include "tarn/value.h"

namespace tarn::parsable_primitive {

class FieldParser {
 public:
  // `column` must outlive the parser.
  explicit FieldParser(const ColumnDescription& column)
      : column_(&column),
        parse_(types::describe(column.pg_type.kind).parse),
        text_like_(types::describe(column.pg_type.kind).text_like),
        // A serial column refuses NULL also when a description built by hand says otherwise.
        refuses_null_(column.not_null || types::describe(column.pg_type.kind).serial) {}

  // parse_into(field_text, quoted, column, out), with the same results.
  tl::expected<void, ParseError> parse_into(std::string_view field_text, bool quoted,
                                            std::optional<PgObject>& out) const {
    if (field_text.empty()) [[unlikely]] {
      if (!quoted || !text_like_) {
        if (refuses_null_) return tl::unexpected(ParseError::unexpected_null(column_->name));
        out.reset();
        return {};
      }
    }
    return parse_(field_text, *column_, out);
  }

 private:
  const ColumnDescription* column_;
  types::ParseFunction parse_;
  bool text_like_;
  bool refuses_null_;
};

}  // namespace tarn::parsable_primitive
