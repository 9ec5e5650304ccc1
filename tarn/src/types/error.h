// Errors of the types module: a field text that is no value of its column type, a boolean
// identifier that is not accepted, and a column type text that is no type.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "support/errors/error.h"
#include "support/errors/quote.h"
#include "tarn/column_type.h"

namespace tarn::types {

class Error : public support::ErrorBase {
 public:
  enum class Kind { kParseValue, kUnsupportedBoolIdentifier, kPgTypeParse };

  // "Cannot to parse \"<value>\" as <type name>", caused by `source` (the underlying error).
  // A field text keeps only what a message shows of it (support::shown_value).
  static Error parse_value(support::ErrorPtr source, PgType pgtype, std::string_view value) {
    return Error(Kind::kParseValue, support::shown_value(value), std::move(pgtype), std::move(source));
  }
  // "Unsupported bool identifier: \"<identifier>\""
  static Error unsupported_bool_identifier(std::string_view identifier) {
    return Error(Kind::kUnsupportedBoolIdentifier, support::shown_value(identifier),
                 PgType::simple(PgType::Kind::kBool), nullptr);
  }
  // "Cannot parse: \"<value>\""
  static Error pg_type_parse(std::string value) {
    return Error(Kind::kPgTypeParse, std::move(value), PgType{}, nullptr);
  }

  Kind kind() const { return kind_; }
  // The field text (as shown), identifier or type text the error is about.
  const std::string& value() const { return value_; }
  const PgType& pgtype() const { return pgtype_; }

  std::string message() const override;
  const support::ErrorBase* source() const override { return source_.get(); }

 private:
  Error(Kind kind, std::string value, PgType pgtype, support::ErrorPtr source)
      : kind_(kind), value_(std::move(value)), pgtype_(std::move(pgtype)), source_(std::move(source)) {}

  Kind kind_;
  std::string value_;
  PgType pgtype_;
  support::ErrorPtr source_;
};

}  // namespace tarn::types
