/*
 * Reads the loader configuration from YAML into a Config, and picks the CSV dialect and the
 * free-OID pool that a load uses. Each section has a read_* function that fills a record through
 * deserialize::read_record with a list of keys, each with its required flag, target member and
 * value reader. record_reader turns such a function into a reader that returns the record, so that
 * a section can be read as the value of a key in its parent. parse_config reads the top-level
 * record from parsed text, and load_config first reads the file and wraps each failure in the
 * loader's error. choose_csv_dialect and choose_free_oids resolve settings that may be given in
 * two places.
 */
#include "tarn/config.h"

#include <utility>

#include <fmt/format.h>

#include "tarn/src/config/deserialize.h"

namespace tarn::config {
namespace {

using deserialize::into;
using deserialize::into_optional;
using deserialize::Result;
using support::yaml::Node;

// Adapts a record reader `void-returning read(node, record)` to a reader returning the record.
template <class T>
auto record_reader(Result<void> (*read)(const Node&, T&)) {
  // The record starts default-constructed, so an absent key that is not required leaves its member
  // at the default. The first failure of `read` is passed on unchanged and the partly filled
  // record is dropped.
  return [read](const Node& node) -> Result<T> {
    T record;
    if (auto done = read(node, record); !done) return tl::unexpected(done.error());
    return record;
  };
}

Result<void> read_general(const Node& node, GeneralConfig& general) {
  return deserialize::read_record(
      node, "struct GeneralConfig",
      {into("threads", false, general.threads, support::yaml::read_u64),
       into("chunk_size", false, general.chunk_size, support::yaml::read_u64),
       into("checksum", false, general.checksum, support::yaml::read_bool),
       into("max_logged_faults", false, general.max_logged_faults, support::yaml::read_u64)});
}

Result<void> read_csv(const Node& node, CsvDataSource& csv) {
  return deserialize::read_record(node, "struct CsvDataSource",
                                  {into("delimiter", false, csv.delimiter, deserialize::read_ascii_char),
                                   into("double_quote", false, csv.double_quote, support::yaml::read_bool),
                                   into("escape", false, csv.escape, deserialize::read_ascii_char),
                                   into("comment", false, csv.comment, deserialize::read_ascii_char)});
}

Result<void> read_data_source(const Node& node, DataSourceConfig& data_source) {
  return deserialize::read_record(node, "struct DataSourceConfig",
                                  {into_optional("csv", data_source.csv, record_reader(read_csv))});
}

Result<void> read_output(const Node& node, OutputConfig& output) {
  // segment_size goes through read_nonzero_u64, so a zero segment size is refused while reading.
  // oid is the only required key of this section.
  return deserialize::read_record(
      node, "struct OutputConfig",
      {into("segment_size", false, output.segment_size, deserialize::read_nonzero_u64),
       into_optional("toast_max_chunk_size", output.toast_max_chunk_size, support::yaml::read_u64),
       into("toast_min_chunk", false, output.toast_min_chunk, support::yaml::read_u64),
       into("oid", true, output.oid, support::yaml::read_u32),
       into_optional("toast_oid", output.toast_oid, support::yaml::read_u32),
       into_optional("lob_oid", output.lob_oid, support::yaml::read_u32),
       into("lob_columns", false, output.lob_columns, support::yaml::read_string_list),
       into_optional("lob_bytes_limit", output.lob_bytes_limit, support::yaml::read_u64)});
}

Result<void> read_table(const Node& node, TableConfig& table) {
  return deserialize::read_record(node, "struct TableConfig",
                                  {into("name", true, table.name, support::yaml::read_string),
                                   into("fields", true, table.fields, deserialize::MapVisitor::visit_map)});
}

// Only the three exact lower-case words are accepted. A non-scalar node fails as an invalid type,
// and any other scalar, such as "Match" or "true", fails as an invalid value that names the node
// at its position.
Result<HeaderMode> read_header_mode(const Node& node) {
  if (node.kind != Node::Kind::kScalar) return tl::unexpected(support::yaml::invalid_type(node, "match, skip or none"));
  if (node.scalar == "match") return HeaderMode::kMatch;
  if (node.scalar == "skip") return HeaderMode::kSkip;
  if (node.scalar == "none") return HeaderMode::kNone;
  return tl::unexpected(support::yaml::Error(
      fmt::format("invalid value: {}, expected match, skip or none", support::yaml::describe(node)), node.mark));
}

// general, output and table are required and every other key may be left out. The free-OID pool
// may be named as a file (lob_free_oids) or given inline (lob_free_oids_vec). Both may be present,
// and choose_free_oids settles which one counts.
Result<void> read_config(const Node& node, Config& config) {
  return deserialize::read_record(
      node, "struct Config",
      {into("general", true, config.general, record_reader(read_general)),
       into_optional("data_source", config.data_source, record_reader(read_data_source)),
       into_optional("input", config.input, record_reader(read_csv)),
       into("header", false, config.header, read_header_mode),
       into("output", true, config.output, record_reader(read_output)),
       into("table", true, config.table, record_reader(read_table)),
       into_optional("lob_free_oids", config.lob_free_oids, support::yaml::read_string),
       into_optional("lob_free_oids_vec", config.lob_free_oids_vec, types::lob::FreeOidsGenerator::from_yaml)});
}

}  // namespace

support::yaml::Result<Config> parse_config(std::string_view text) {
  auto document = support::yaml::parse_document(text);
  // A text that is not one YAML document fails here with the parser's error, unchanged.
  if (!document) return tl::unexpected(document.error());
  return record_reader(read_config)(*document);
}

tl::expected<Config, error::Error> load_config(const std::string& path) {
  auto text = deserialize::read_text_file(path);
  // A file that cannot be read is reported with its path. A parse failure carries the whole text
  // that was read alongside the shared YAML error.
  if (!text) return tl::unexpected(error::Error::read_cfg(text.error().error, path));
  auto config = parse_config(*text);
  if (!config) return tl::unexpected(error::Error::parse_config(support::share(config.error()), std::move(*text)));
  return std::move(*config);
}

std::optional<CsvDataSource> choose_csv_dialect(const Config& config) {
  // A csv section under data_source wins over the top-level input section. With neither, the
  // result is empty.
  if (config.data_source && config.data_source->csv) return config.data_source->csv;
  return config.input;
}

tl::expected<std::optional<types::lob::FreeOidsGenerator>, types::lob::Error> choose_free_oids(const Config& config) {
  // Inline ranges take precedence, and the file is then never opened. With neither key the result
  // is an empty optional, which means no pool rather than an error. Only a named file that cannot
  // be opened, read or parsed yields an error.
  if (config.lob_free_oids_vec) return config.lob_free_oids_vec;
  if (!config.lob_free_oids) return std::nullopt;
  auto generator = types::lob::FreeOidsGenerator::from_file(*config.lob_free_oids);
  if (!generator) return tl::unexpected(generator.error());
  return std::move(*generator);
}

}  // namespace tarn::config
