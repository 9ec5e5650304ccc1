// Large objects: the pool of free large-object OIDs, the map of the columns stored as large
// objects, the large-object error, and the write requests that turn a row's large-object values
// into OIDs (the pages themselves are written by page_generator/lob_writer.h).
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
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "support/sync/mutex.h"
#include "support/yaml/yaml.h"
#include "tarn/src/delayed_messages.h"
#include "tarn/src/pg_object.h"
#include "tarn/src/tuple_description.h"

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

// The pool of one load, taken from by all its workers. Thread-safe.
class SharedFreeOids {
 public:
  explicit SharedFreeOids(FreeOidsGenerator generator) : generator_(std::move(generator)) {}

  // The next free OID, or OutOfFreeLobOids.
  tl::expected<uint32_t, Error> take();

 private:
  support::sync::Mutex mutex_;
  FreeOidsGenerator generator_ GUARDED_BY(mutex_);
};

// One flag per column of `columns`: set when its name is, byte for byte, one of `lob_columns`.
LobMap produce_lob_map(const std::vector<std::string>& lob_columns, const TupleDescription& columns);

// One large object to write into the large-object relation.
struct LobWriteRequest {
  std::string data;  // the object's bytes, or a gzip stream of them
  uint32_t oid = 0;
  bool gzip = false;  // `data` is gzip-compressed and is decompressed while it is written

  bool operator==(const LobWriteRequest&) const = default;
};

// The large objects of one row. For each column flagged in `map` whose value is present, in
// column order: takes the next OID from `pool`, checks that the value is a byte string
// (Varchar, VarcharN, CharN, Text or Bytea; any other value fails with UnsupportedLobValueType,
// its OID used up), turns the value into that Oid and moves its bytes into a request. A value
// longer than `bytes_limit` is written without data, with a line in `messages`; data of at least
// two bytes that starts with the gzip magic 1F 8B is marked gzip. Fails with
// LobOidGeneratorAbsent when there is no pool, OutOfFreeLobOids when it is used up.
// REQUIRES: map.size() == values.size().
tl::expected<std::vector<LobWriteRequest>, Error> build_write_requests(
    std::span<std::optional<PgObject>> values, const LobMap& map, SharedFreeOids* pool,
    std::optional<uint64_t> bytes_limit, delayed_messages::DelayedMessages& messages);

// The value's diagnostic form, as UnsupportedLobValueType shows it: the variant and its
// payload, Integer(42), Uuid(00112233-...), Numeric(...).
std::string debug_string(const PgObject& value);

}  // namespace tarn::types::lob
