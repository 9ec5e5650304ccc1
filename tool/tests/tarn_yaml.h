// The loader configuration of the server tests: the metric archive's columns, with the knobs the
// tests turn. Every test file compares rows, counts and log texts against what this writes, so
// the defaults below are those of the plainest file; a test sets only what it needs otherwise.
#pragma once

#include <optional>
#include <string>

#include <fmt/format.h>

namespace scree_testing {

// Every member has an initializer, also the empty strings, so that GCC accepts a designated
// initializer naming only some of them without a missing-initializer warning.
struct TarnYaml {
  int threads = 2;
  std::optional<int> chunk_size = 3;  // none: the loader's default
  std::string more_general{};         // lines that go on under general:
  std::string instance_type = "integer";
  // The timestamp's format: fractions of a second are optional with %.f.
  std::string timestamp_format = "%Y-%m-%d %H:%M:%S%.f";
  std::string value_type = "double precision [nullable]";
  // A nullable text column after the value, with a TOAST relation for huge fields.
  bool payload = false;
  std::string more_fields{};  // columns after those above
  std::string more_output{};  // lines that go on under output:
  bool double_quote = true;
};

inline std::string tarn_yaml(const TarnYaml& c) {
  std::string yaml = fmt::format("general:\n  threads: {}\n", c.threads);
  if (c.chunk_size) yaml += fmt::format("  chunk_size: {}\n", *c.chunk_size);
  yaml += c.more_general;
  yaml += fmt::format(
      "table:\n"
      "  name: metric_archive\n"
      "  fields:\n"
      "    instance_id: {}\n"
      "    metric_dt: 'timestamp \"{}\"'\n"
      "    metric_name: varchar(64)\n"
      "    metric_value: {}\n",
      c.instance_type, c.timestamp_format, c.value_type);
  if (c.payload) yaml += "    payload: text [nullable]\n";
  yaml += c.more_fields;
  yaml += "output:\n  oid: 1\n";
  if (c.payload) yaml += "  toast_oid: 1\n";
  yaml += c.more_output;
  yaml += "input:\n  delimiter: \",\"\n";
  if (c.double_quote) yaml += "  double_quote: true\n";
  return yaml;
}

}  // namespace scree_testing
