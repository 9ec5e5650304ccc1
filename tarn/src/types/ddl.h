// Column type texts: "integer", "varchar(64)", "numeric(12,3)", 'timestamp "%d.%m.%Y %H:%M"',
// "double precision [nullable]".
//
// A type text starts with one type name, matched without regard to letter case, with the
// parameters its type takes:
//
//   numeric | decimal | dec   [blanks] [ "(" [blanks] p [blanks] ["," [blanks] s] [blanks] ")" ]
//   float                     [blanks] [ "(" digits ")" ]            1..24 real, 25..53 double
//   varchar | character varying        [ "(" [blanks] n ")" ]        n >= 1, no blank before "("
//   character | char                   [ "(" [blanks] n ")" ]        char alone is char(1)
//   date | timestamp | time ... [blanks] [ "\"" format "\"" ]        \" stands for a quote
//
// Blanks are spaces and tabs. A parameter list ends at the first ")"; without one the list
// is absent and the text from "(" on is left over. The names are tried in a fixed order in
// which every name that is a prefix of another comes after it (int8 before int, timestamp
// before time); the first name that matches with well-formed parameters decides, and the
// text after it is not offered to any later name.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "tarn/column_type.h"
#include "tarn/src/types/error.h"

namespace tarn::types::ddl {

// Why no type could be read: the text at which the parser gave up and the test that failed.
struct ParseFailure {
  std::string_view rest;
  std::string test;

  // "<test> at \"<rest>\"", e.g. `no known type name at "interval"`.
  std::string description() const;
};

// A type read from the start of a text and the text after it.
struct TypePrefix {
  PgType type;
  std::string_view rest;
};

// Reads the type at the very start of `text` (nothing is skipped before the name).
tl::expected<TypePrefix, ParseFailure> parse_pg_type(std::string_view text);

struct ColumnType {
  PgType type;
  bool nullable = false;
};

// A whole type text of the loader configuration: the type, then optionally, after spaces and
// tabs, the marker "[nullable]" in any letter case, then nothing but white space. The marker
// leaves a serial type (smallserial, serial, bigserial) NOT NULL, as the server does. Every fault
// is a PgTypeParse error:
//   Cannot parse: "Failed to parse PG Type: <description>"
//   Cannot parse: "Failed to parse PG Type: unexpected extra excharacters "<rest, escaped>""
//   Cannot parse: "Failed to parse type nullability: <description>"   (marker cut short)
tl::expected<ColumnType, Error> parse_column_type(std::string_view text);

}  // namespace tarn::types::ddl
