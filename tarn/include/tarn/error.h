// The loader library's own error: what its entry points (reading the loader configuration,
// loading one CSV file) report to the tool. Failures inside a load are pipeline errors
// (pipeline/error.h) and reach this level as the source of DirectLoader or CreatePage.
#pragma once

#include <string>
#include <utility>

#include "support/errors/error.h"

namespace tarn::error {

class Error : public support::ErrorBase {
 public:
  // A caller shows the message and its sources; the kind lets a test or a program tell the
  // failures apart without reading the text.
  enum class Kind {
    kOpenTableFile,
    kReadCfg,
    kParseConfig,
    kCreatePage,
    kSettingsNotFound,
    kDirectLoader,
    kCreateFreeLobOidsGenerator,
  };

  // "Failed to open table file"; `source` is the system error of opening the CSV input.
  static Error open_table_file(support::ErrorPtr source) { return Error(Kind::kOpenTableFile, {}, std::move(source)); }
  // "Read config ""<path>""": the path in quoted form inside one more pair of quotes.
  static Error read_cfg(support::ErrorPtr source, std::string path) {
    return Error(Kind::kReadCfg, std::move(path), std::move(source));
  }
  // "Failed to read configuration file: '<query>'" with the whole configuration text;
  // `source` is the YAML reader's report.
  static Error parse_config(support::ErrorPtr source, std::string query) {
    return Error(Kind::kParseConfig, std::move(query), std::move(source));
  }
  // "Failed to create page"; `source` is whatever stopped the start of the load's threads.
  static Error create_page(support::ErrorPtr source) { return Error(Kind::kCreatePage, {}, std::move(source)); }
  // "<data_source> settings not found, check configuration file", e.g. for "CSV".
  static Error settings_not_found(std::string data_source) {
    return Error(Kind::kSettingsNotFound, std::move(data_source), nullptr);
  }
  // "Direct loader terminated with error"; `source` is the load's combined error.
  static Error direct_loader(support::ErrorPtr source) { return Error(Kind::kDirectLoader, {}, std::move(source)); }
  // "Failed to create LOB oids generator"; `source` is the large-object error.
  static Error create_free_lob_oids_generator(support::ErrorPtr source) {
    return Error(Kind::kCreateFreeLobOidsGenerator, {}, std::move(source));
  }

  Kind kind() const { return kind_; }
  // ReadCfg: the path. ParseConfig: the configuration text. SettingsNotFound: the source kind.
  // Empty for the other variants.
  const std::string& path() const { return text_; }
  const std::string& query() const { return text_; }
  const std::string& data_source() const { return text_; }

  std::string message() const override;
  const support::ErrorBase* source() const override { return source_.get(); }
  // The cause itself, for a caller that reports it in place of this error.
  const support::ErrorPtr& shared_source() const { return source_; }

 private:
  Error(Kind kind, std::string text, support::ErrorPtr source)
      : kind_(kind), text_(std::move(text)), source_(std::move(source)) {}

  Kind kind_;
  std::string text_;
  support::ErrorPtr source_;
};

}  // namespace tarn::error
