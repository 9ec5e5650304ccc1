// The column type grammar on arbitrary type texts.
//
// Input: the whole input is one type text.
//
// Invariants:
//  - a type read from the start of a text leaves a proper suffix of it over;
//  - the canonical name of every type read is itself a type text for the same type (formats
//    aside: the name carries none), and so is the name with a quoted format, with the
//    nullability marker where the text had one;
//  - a refused text is refused with the documented "Cannot parse" prefixes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_input.h"
#include "support/errors/quote.h"
#include "tarn/src/types/ddl.h"

namespace {

using tarn::PgType;
using Kind = PgType::Kind;

bool has_format(Kind kind) {
  return kind == Kind::kDate || kind == Kind::kTimestamp || kind == Kind::kTime || kind == Kind::kTimeTz;
}

std::string describe(const PgType& type) {
  return fmt::format("{} (kind {}, precision {}, scale {}, length {}, format {})", type.name(),
                     static_cast<int>(type.kind), type.precision, type.scale, type.length, support::quote(type.format));
}

// A type text that reads back as `type`: its canonical name, and its format in quotes (a
// backslash can only be written before a quote, so a format holding another one is left out).
std::string type_text(const PgType& type, bool& with_format) {
  std::string text = type.name();
  with_format = has_format(type.kind) && type.format.find('\\') == std::string::npos;
  if (with_format) {
    text += " \"";
    for (char c : type.format) {
      if (c == '"') text += '\\';
      text += c;
    }
    text += '"';
  }
  return text;
}

void check_reads_back(std::string_view original, const PgType& type, bool nullable) {
  bool with_format = false;
  std::string text = type_text(type, with_format);
  if (nullable) text += " [nullable]";
  auto again = tarn::types::ddl::parse_column_type(text);
  if (!again) {
    scree_fuzz::fail("a type's own name is refused",
                     fmt::format("text {}\ntype {}\nname {}: {}", support::quote(original), describe(type),
                                 support::quote(text), again.error().message()));
  }
  PgType expected = type;
  if (has_format(type.kind) && !with_format) expected.format = again->type.format;
  if (!(again->type == expected) || again->nullable != nullable) {
    scree_fuzz::fail("a type's own name reads as another type",
                     fmt::format("text {}\ntype {}\nname {} reads as {}{}", support::quote(original), describe(type),
                                 support::quote(text), describe(again->type), again->nullable ? " nullable" : ""));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto prefix = tarn::types::ddl::parse_pg_type(text);
  if (prefix) {
    const std::string_view rest = prefix->rest;
    if (rest.size() >= text.size() || rest.data() != text.data() + (text.size() - rest.size())) {
      scree_fuzz::fail("the rest is not a proper suffix of the text",
                       fmt::format("text {}\nrest {}", support::quote(text), support::quote(rest)));
    }
    check_reads_back(text, prefix->type, false);
  } else if (prefix.error().description().empty()) {
    scree_fuzz::fail("a failure without a description", support::quote(text));
  }

  auto column = tarn::types::ddl::parse_column_type(text);
  if (column) {
    if (!prefix || !(column->type == prefix->type)) {
      scree_fuzz::fail("the column type differs from the type at the start of its text", support::quote(text));
    }
    check_reads_back(text, column->type, column->nullable);
  } else {
    const std::string message = column.error().message();
    if (message.rfind("Cannot parse: \"Failed to parse PG Type: ", 0) != 0 &&
        message.rfind("Cannot parse: \"Failed to parse type nullability: ", 0) != 0) {
      scree_fuzz::fail("a refusal without its prefix", fmt::format("text {}\n{}", support::quote(text), message));
    }
  }
  return 0;
}
