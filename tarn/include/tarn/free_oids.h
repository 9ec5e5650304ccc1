// The free large-object OIDs of the loader configuration, and the large-object error.
//
// The pool is configured as inclusive OID ranges, inline or in a file of its own:
//
//   oids:
//     - {start: 100, end: 101}
//     - {start: 500, end: 599}
//
// OIDs are handed out in ascending order within a range and in configured order across
// ranges, each at most once per load.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "support/yaml/yaml.h"

namespace tarn::types::lob {

class Error : public support::ErrorBase {
 public:
  enum class Kind {
    kOutOfFreeLobOids,
    kLobOidGeneratorAbsent,
    kOpenFreeOidsFile,
    kParseFreeLobOidsConf,
    kReadFreeLobOidsConf,
    kUnsupportedLobValueType,
  };

  // "Out of free lob oids"
  static Error out_of_free_lob_oids() { return Error(Kind::kOutOfFreeLobOids, {}, nullptr); }
  // "Lob Oid Generator not supplied"
  static Error lob_oid_generator_absent() { return Error(Kind::kLobOidGeneratorAbsent, {}, nullptr); }
  // "Could not open Free LOB Oids file", caused by the system error.
  static Error open_free_oids_file(support::ErrorPtr source) {
    return Error(Kind::kOpenFreeOidsFile, {}, std::move(source));
  }
  // "Could not read free LOB Oids config", caused by the YAML reader's report.
  static Error parse_free_lob_oids_conf(support::ErrorPtr source) {
    return Error(Kind::kParseFreeLobOidsConf, {}, std::move(source));
  }
  // "Could not read Free LOB Oids config", caused by the error of reading the file.
  static Error read_free_lob_oids_conf(support::ErrorPtr source) {
    return Error(Kind::kReadFreeLobOidsConf, {}, std::move(source));
  }
  // "Unsupported value type intedned for LOB: <value>"; `value` is the refused value already
  // rendered in its diagnostic form by the caller.
  static Error unsupported_lob_value_type(std::string value) {
    return Error(Kind::kUnsupportedLobValueType, std::move(value), nullptr);
  }

  Kind kind() const { return kind_; }
  const std::string& value() const { return value_; }
  std::string message() const override;
  const support::ErrorBase* source() const override { return source_.get(); }

 private:
  Error(Kind kind, std::string value, support::ErrorPtr source)
      : kind_(kind), value_(std::move(value)), source_(std::move(source)) {}

  Kind kind_;
  std::string value_;
  support::ErrorPtr source_;
};

// Every OID from start to end, both included. A range with start > end holds none.
struct OidRange {
  uint32_t start = 0;
  uint32_t end = 0;
  bool operator==(const OidRange&) const = default;
};

// The free OIDs as configured. Not synchronised: a load shares one through SharedFreeOids.
class FreeOidsGenerator {
 public:
  FreeOidsGenerator() = default;
  explicit FreeOidsGenerator(std::deque<OidRange> oids) : oids_(std::move(oids)) {}

  // The mapping {oids: [{start, end}, ...]}. `oids` is required; inside a range only `start`
  // and `end` are allowed, both required unsigned 32-bit integers.
  static support::yaml::Result<FreeOidsGenerator> from_yaml(const support::yaml::Node& node);
  // A whole YAML document of that form (the contents of the file named by lob_free_oids).
  static support::yaml::Result<FreeOidsGenerator> from_yaml_text(std::string_view text);
  // Opens, reads and parses the file, each step failing with its own error.
  static tl::expected<FreeOidsGenerator, Error> from_file(const std::string& path);

  // The next free OID, or none when every range is used up. Empty and exhausted ranges at
  // the front are dropped on the way.
  std::optional<uint32_t> take();

  const std::deque<OidRange>& oids() const { return oids_; }
  bool operator==(const FreeOidsGenerator&) const = default;

 private:
  std::deque<OidRange> oids_;
};

}  // namespace tarn::types::lob
