#include "tarn/src/types/ddl.h"

#include <array>
#include <charconv>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "support/errors/quote.h"
#include "tarn/src/types/type_table.h"

namespace tarn::types::ddl {
namespace {

using Kind = PgType::Kind;

using Params = TypeParameters;

struct Alternative {
  std::array<std::string_view, 3> names;  // tried left to right; empty slots unused
  Kind kind;
  Params params;
};

// A type under its own names (types/type_table.h).
Alternative own(Kind kind) {
  const TypeDescription& type = describe(kind);
  return {type.config_names, kind, type.parameters};
}

// The order is part of the grammar: a name that is a prefix of another comes later. "float" is
// no type of its own: its precision picks real or double precision.
const Alternative kAlternatives[] = {
    own(Kind::kUUID),
    own(Kind::kBool),
    own(Kind::kOid),
    own(Kind::kDate),
    own(Kind::kNumeric),
    own(Kind::kBytea),
    own(Kind::kXml),
    own(Kind::kBigInt),
    own(Kind::kSmallInt),
    own(Kind::kInteger),
    own(Kind::kBigSerial),
    own(Kind::kSmallSerial),
    own(Kind::kSerial),
    own(Kind::kReal),
    own(Kind::kDoublePrecision),
    {{"float"}, Kind::kDoublePrecision, Params::kFloat},
    own(Kind::kVarchar),
    own(Kind::kCharN),
    own(Kind::kText),
    own(Kind::kTimestamp),
    own(Kind::kTimeTz),
    own(Kind::kTime),
};

constexpr std::string_view kNullableMarker = "[nullable]";

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive comparison with a lower-case ASCII keyword. Lowering ASCII bytes alone gives
// the same answer as comparing Unicode lower-case forms: the Kelvin sign (lowers to k) is the
// only non-ASCII character that lowers to an ASCII letter and no keyword holds a k; U+0130
// lowers to i and a combining dot, which no keyword continues with; and no byte of a multi-byte
// UTF-8 sequence equals an ASCII byte, so a match never ends inside a character.
bool equals_keyword(std::string_view text, std::string_view keyword) {
  if (text.size() != keyword.size()) return false;
  for (size_t i = 0; i < keyword.size(); ++i) {
    if (ascii_lower(text[i]) != keyword[i]) return false;
  }
  return true;
}

bool starts_with_keyword(std::string_view text, std::string_view keyword) {
  return text.size() >= keyword.size() && equals_keyword(text.substr(0, keyword.size()), keyword);
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  return text;
}

// One or more ASCII digits, no sign, fitting T. Consumes the digits only when they fit.
template <class T>
std::optional<T> take_decimal(std::string_view& text) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + digits, value);
  if (ec != std::errc() || end != text.data() + digits) return std::nullopt;
  text.remove_prefix(digits);
  return value;
}

// "(" content ")" at the start of `text`: the content, with `text` moved past the ")".
// Without a ")" anywhere after the "(" there is no list and `text` stays as it is.
std::optional<std::string_view> take_parameter_list(std::string_view& text) {
  if (text.empty() || text.front() != '(') return std::nullopt;
  const size_t close = text.find(')');
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view content = text.substr(1, close - 1);
  text.remove_prefix(close + 1);
  return content;
}

// [blanks] precision [blanks] ["," [blanks] scale] [blanks]
std::optional<PgType> numeric_parameters(std::string_view content) {
  content = skip_blanks(content);
  const auto precision = take_decimal<uint32_t>(content);
  if (!precision) return std::nullopt;
  content = skip_blanks(content);
  uint32_t scale = 0;
  if (!content.empty() && content.front() == ',') {
    content = skip_blanks(content.substr(1));
    const auto given = take_decimal<uint32_t>(content);
    if (!given) return std::nullopt;
    scale = *given;
  }
  if (!skip_blanks(content).empty()) return std::nullopt;
  return PgType::numeric_ps(*precision, scale);
}

// digits only, as an 8-bit number: 1..24 is real, 25..53 double precision.
std::optional<PgType> float_parameters(std::string_view content) {
  const auto precision = take_decimal<uint8_t>(content);
  if (!precision || !content.empty()) return std::nullopt;
  if (*precision >= 1 && *precision <= 24) return PgType::simple(Kind::kReal);
  if (*precision >= 25 && *precision <= 53) return PgType::simple(Kind::kDoublePrecision);
  return std::nullopt;
}

// [blanks] length, at least 1, nothing after it.
std::optional<uint32_t> length_parameter(std::string_view content) {
  content = skip_blanks(content);
  const auto length = take_decimal<uint32_t>(content);
  if (!length || *length == 0 || !content.empty()) return std::nullopt;
  return length;
}

// A double-quoted format at the start of `text`: \" stands for a quote, any other character
// but \ for itself. An unterminated text or a backslash before anything but a quote gives none.
std::optional<std::string> take_quoted_format(std::string_view& text) {
  if (text.empty() || text.front() != '"') return std::nullopt;
  std::string format;
  for (size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      text.remove_prefix(i + 1);
      return format;
    }
    if (c == '\\') {
      if (i + 1 >= text.size() || text[i + 1] != '"') return std::nullopt;
      ++i;
    }
    format += text[i];
  }
  return std::nullopt;
}

const char* parameter_test(Params params) {
  switch (params) {
    case Params::kNumeric: return "invalid numeric precision and scale";
    case Params::kFloat: return "invalid float precision (1 to 53)";
    case Params::kLength: return "invalid length (1 to 4294967295)";
    default: return "invalid parameters";
  }
}

// The parameters of `alternative` at `rest`, which follows its name. On failure `rest` is
// where the malformed list begins.
std::optional<PgType> read_parameters(const Alternative& alternative, std::string_view& rest) {
  switch (alternative.params) {
    case Params::kNone: return PgType::simple(alternative.kind);
    case Params::kFormat: {
      rest = skip_blanks(rest);
      auto format = take_quoted_format(rest);
      return PgType::with_format(alternative.kind,
                                 format ? std::move(*format) : describe(alternative.kind).default_format);
    }
    case Params::kNumeric: {
      rest = skip_blanks(rest);
      std::string_view after = rest;
      const auto content = take_parameter_list(after);
      if (!content) return PgType::simple(Kind::kNumeric);
      auto type = numeric_parameters(*content);
      if (type) rest = after;
      return type;
    }
    case Params::kFloat: {
      rest = skip_blanks(rest);
      std::string_view after = rest;
      const auto content = take_parameter_list(after);
      if (!content) return PgType::simple(Kind::kDoublePrecision);
      auto type = float_parameters(*content);
      if (type) rest = after;
      return type;
    }
    case Params::kLength: {
      const bool is_char = alternative.kind == Kind::kCharN;
      std::string_view after = rest;
      const auto content = take_parameter_list(after);
      if (!content) return is_char ? PgType::char_n(1) : PgType::simple(Kind::kVarchar);
      const auto length = length_parameter(*content);
      if (!length) return std::nullopt;
      rest = after;
      return is_char ? PgType::char_n(*length) : PgType::varchar_n(*length);
    }
  }
  return std::nullopt;
}

// Unicode white space (the White_Space property) at the front or back of a UTF-8 text.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool is_ascii_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    if (is_ascii_space(text.front())) {
      text.remove_prefix(1);
      trimmed = true;
      continue;
    }
    for (const auto space : kWideSpaces) {
      if (text.starts_with(space)) {
        text.remove_prefix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    if (is_ascii_space(text.back())) {
      text.remove_suffix(1);
      trimmed = true;
      continue;
    }
    for (const auto space : kWideSpaces) {
      if (text.ends_with(space)) {
        text.remove_suffix(space.size());
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

}  // namespace

std::string ParseFailure::description() const { return fmt::format("{} at {}", test, support::quote(rest)); }

tl::expected<TypePrefix, ParseFailure> parse_pg_type(std::string_view text) {
  // A name that matched with a malformed parameter list explains the failure better than
  // "no known type name", so the first such is kept in case no later name matches.
  std::optional<ParseFailure> malformed;
  for (const Alternative& alternative : kAlternatives) {
    for (const std::string_view name : alternative.names) {
      if (name.empty() || !starts_with_keyword(text, name)) continue;
      std::string_view rest = text.substr(name.size());
      auto type = read_parameters(alternative, rest);
      if (type) return TypePrefix{std::move(*type), rest};
      if (!malformed) malformed = ParseFailure{rest, parameter_test(alternative.params)};
    }
  }
  if (malformed) return tl::unexpected(std::move(*malformed));
  return tl::unexpected(ParseFailure{text, "no known type name"});
}

tl::expected<ColumnType, Error> parse_column_type(std::string_view text) {
  auto prefix = parse_pg_type(text);
  if (!prefix) {
    return tl::unexpected(Error::pg_type_parse("Failed to parse PG Type: " + prefix.error().description()));
  }
  ColumnType column{std::move(prefix->type), false};
  std::string_view rest = skip_blanks(prefix->rest);
  if (starts_with_keyword(rest, kNullableMarker)) {
    // A serial column stays NOT NULL, as the server makes it: the marker is read and ignored.
    column.nullable = !column.type.is_serial();
    rest.remove_prefix(kNullableMarker.size());
  } else if (!rest.empty() && rest.size() < kNullableMarker.size() &&
             equals_keyword(rest, kNullableMarker.substr(0, rest.size()))) {
    // Not absent but cut short: "[nullab" at the end of the text.
    const ParseFailure failure{rest, "incomplete marker [nullable]"};
    return tl::unexpected(Error::pg_type_parse("Failed to parse type nullability: " + failure.description()));
  }
  rest = trim(rest);
  if (!rest.empty()) {
    return tl::unexpected(
        Error::pg_type_parse("Failed to parse PG Type: unexpected extra excharacters " + support::quote(rest)));
  }
  return column;
}

}  // namespace tarn::types::ddl
