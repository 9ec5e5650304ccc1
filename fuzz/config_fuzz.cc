// The loader configuration reader on arbitrary YAML text.
//
// Input: the whole input is one configuration document.
//
// Invariants:
//  - a refused document is refused with a message;
//  - an accepted document keeps the reader's promises (no segment size of 0, ASCII dialect
//    characters) and, written back as YAML, reads as the same configuration.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "fuzz/fuzz_input.h"
#include "support/errors/quote.h"
#include "tarn/config.h"

namespace {

using tarn::config::Config;
using tarn::config::CsvDataSource;

bool has_format(tarn::PgType::Kind kind) {
  using Kind = tarn::PgType::Kind;
  return kind == Kind::kDate || kind == Kind::kTimestamp || kind == Kind::kTime || kind == Kind::kTimeTz;
}

// A YAML double-quoted scalar: every byte that is not printable ASCII as an escape. The reader
// only hands out valid UTF-8, so the code points come out whole.
std::string yaml_string(std::string_view text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += fmt::format("\\x{:02x}", c);
      ++i;
      continue;
    }
    const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    uint32_t code = c & (0x7F >> length);
    for (size_t k = 1; k < length && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out += fmt::format("\\U{:08x}", code);
    i += length;
  }
  return out + "\"";
}

std::string yaml_char(char c) { return yaml_string(std::string_view(&c, 1)); }

std::string dialect_text(const CsvDataSource& csv) {
  return fmt::format("{{delimiter: {}, double_quote: {}, escape: {}, comment: {}}}", yaml_char(csv.delimiter),
                     csv.double_quote, yaml_char(csv.escape), yaml_char(csv.comment));
}

template <class T>
std::string optional_entry(const char* key, const std::optional<T>& value) {
  return value ? fmt::format("{}: {}, ", key, *value) : std::string();
}

// The configuration as a document in flow style, or nothing when a value cannot be written in
// a type text (a format holding a backslash not before a quote).
std::optional<std::string> write_back(const Config& config) {
  std::string text;
  text += fmt::format("general: {{threads: {}, chunk_size: {}, checksum: {}}}\n", config.general.threads,
                      config.general.chunk_size, config.general.checksum);
  if (config.data_source) {
    text += "data_source: {";
    if (config.data_source->csv) text += "csv: " + dialect_text(*config.data_source->csv);
    text += "}\n";
  }
  if (config.input) text += "input: " + dialect_text(*config.input) + "\n";
  const auto& output = config.output;
  text += fmt::format("output: {{segment_size: {}, toast_min_chunk: {}, oid: {}, ", output.segment_size,
                      output.toast_min_chunk, output.oid);
  text += optional_entry("toast_max_chunk_size", output.toast_max_chunk_size);
  text += optional_entry("toast_oid", output.toast_oid);
  text += optional_entry("lob_oid", output.lob_oid);
  text += optional_entry("lob_bytes_limit", output.lob_bytes_limit);
  text += "lob_columns: [";
  for (const std::string& column : output.lob_columns) text += yaml_string(column) + ", ";
  text += "]}\n";
  text += fmt::format("table: {{name: {}, fields: {{", yaml_string(config.table.name));
  for (const tarn::ColumnDescription& column : config.table.fields.columns) {
    std::string type = column.pg_type.name();
    if (has_format(column.pg_type.kind)) {
      type += " \"";
      for (char c : column.pg_type.format) {
        if (c == '\\') return std::nullopt;
        if (c == '"') type += '\\';
        type += c;
      }
      type += '"';
    }
    if (!column.not_null) type += " [nullable]";
    text += fmt::format("{}: {}, ", yaml_string(column.name), yaml_string(type));
  }
  text += "}}\n";
  if (config.lob_free_oids) text += "lob_free_oids: " + yaml_string(*config.lob_free_oids) + "\n";
  if (config.lob_free_oids_vec) {
    text += "lob_free_oids_vec: {oids: [";
    for (const auto& range : config.lob_free_oids_vec->oids()) {
      text += fmt::format("{{start: {}, end: {}}}, ", range.start, range.end);
    }
    text += "]}\n";
  }
  return text;
}

bool ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
bool ascii(const CsvDataSource& csv) { return ascii(csv.delimiter) && ascii(csv.escape) && ascii(csv.comment); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto config = tarn::config::parse_config(text);
  if (!config) {
    if (config.error().message().empty()) scree_fuzz::fail("a refusal without a message", support::quote(text));
    return 0;
  }

  if (config->output.segment_size == 0) scree_fuzz::fail("segment_size 0 accepted", support::quote(text));
  const std::optional<CsvDataSource> dialect = tarn::config::choose_csv_dialect(*config);
  if ((dialect && !ascii(*dialect)) || (config->input && !ascii(*config->input))) {
    scree_fuzz::fail("a dialect character outside ASCII accepted", support::quote(text));
  }

  const std::optional<std::string> written = write_back(*config);
  if (!written) return 0;
  auto again = tarn::config::parse_config(*written);
  if (!again) {
    scree_fuzz::fail("a configuration written back is refused",
                     fmt::format("text {}\nwritten {}\n{}", support::quote(text), support::quote(*written),
                                 again.error().message()));
  }
  if (!(*again == *config)) {
    scree_fuzz::fail("a configuration written back reads differently",
                     fmt::format("text {}\nwritten {}", support::quote(text), support::quote(*written)));
  }
  return 0;
}
