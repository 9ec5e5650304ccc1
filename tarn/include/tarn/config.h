// The loader configuration: one YAML document naming the table and its columns, the relation
// files to write, the page and TOAST settings, the CSV dialect, the worker count and the free
// large-object OIDs.
//
//   general:
//     threads: 8
//     chunk_size: 200
//     max_logged_faults: 100
//   table:
//     name: metric_archive
//     fields:
//       instance_id: integer
//       metric_dt: 'timestamp "%Y-%m-%d %H:%M:%S"'
//       value: double precision [nullable]
//   output:
//     oid: 1
//     toast_oid: 2
//   data_source:
//     csv:
//       delimiter: ","
//   header: match
//
// Keys a record does not know are ignored everywhere except inside an OID range. The tool names
// every load's own table and relation files in a LoadTarget (load.h), so output.oid, toast_oid
// and table.name in its file are placeholders that must still be present and well-formed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/yaml/yaml.h"
#include "tarn/columns.h"
#include "tarn/error.h"
#include "tarn/free_oids.h"

namespace tarn::config {

struct GeneralConfig {
  uint64_t threads = 4;      // page-building worker threads of a load
  uint64_t chunk_size = 80;  // CSV records handed to a worker at a time
  bool checksum = true;      // stamp page checksums (the cluster runs with data checksums)
  // Faults the validation pass logs one by one per file; past them it only counts, and says how
  // many there were at the end. A file in the wrong dialect has a fault on every line.
  uint64_t max_logged_faults = 100;
  bool operator==(const GeneralConfig&) const = default;
};

// A CSV dialect. The quote character is always the double quote.
struct CsvDataSource {
  char delimiter = ';';
  bool double_quote = false;  // "" inside a quoted field stands for one quote
  char escape = '\\';
  char comment = '#';
  bool operator==(const CsvDataSource&) const = default;
};

// What the first row of a file is (`header`). A producer that writes its file in pieces can have
// the first piece taken for a whole file and the next one for a new file, whose first row is
// then data: under kMatch such a file is refused rather than losing that row.
enum class HeaderMode {
  kMatch,  // `match`: a header row that must name the table's columns in their order
  kSkip,   // `skip`: a header row, passed over unread
  kNone,   // `none`: no header row; every row is data
};

struct DataSourceConfig {
  std::optional<CsvDataSource> csv;
  bool operator==(const DataSourceConfig&) const = default;
};

struct OutputConfig {
  uint64_t segment_size = 131072;  // pages per segment file, never 0 (131072 * 8192 = 1 GiB)
  // Accepted for compatibility and type-checked; TOAST chunks always hold at most 1996 bytes.
  std::optional<uint64_t> toast_max_chunk_size;
  uint64_t toast_min_chunk = 128;  // stored size from which a value moves to TOAST
  uint32_t oid = 0;                // file number of the main relation
  std::optional<uint32_t> toast_oid;
  std::optional<uint32_t> lob_oid;
  std::vector<std::string> lob_columns;  // columns stored as large objects
  std::optional<uint64_t> lob_bytes_limit;
  bool operator==(const OutputConfig&) const = default;
};

struct TableConfig {
  std::string name;
  TupleDescription fields;  // document order; a name may repeat
  bool operator==(const TableConfig&) const = default;
};

struct Config {
  GeneralConfig general;
  std::optional<DataSourceConfig> data_source;
  std::optional<CsvDataSource> input;  // used only when data_source gives no dialect
  HeaderMode header = HeaderMode::kMatch;
  OutputConfig output;
  TableConfig table;
  std::optional<std::string> lob_free_oids;  // file in the form of FreeOidsGenerator
  std::optional<types::lob::FreeOidsGenerator> lob_free_oids_vec;
  bool operator==(const Config&) const = default;
};

// The configuration in `text`, or the first fault in document order with its position.
support::yaml::Result<Config> parse_config(std::string_view text);

// Reads and parses the file: ReadCfg (with the system error) when it cannot be read,
// ParseConfig (with the whole text and the YAML reader's report) when it is no configuration.
tl::expected<Config, error::Error> load_config(const std::string& path);

// The CSV dialect of a load: data_source.csv when given, else input, else none.
std::optional<CsvDataSource> choose_csv_dialect(const Config& config);

// The free-OID pool of a load: lob_free_oids_vec when given (the file is then not looked at),
// else the pool in the file named by lob_free_oids, else none.
tl::expected<std::optional<types::lob::FreeOidsGenerator>, types::lob::Error> choose_free_oids(const Config& config);

}  // namespace tarn::config
