// The tool's configuration: its own YAML file, the loader configuration it names, and the
// server data directory, resolved once at start-up into one `Config` that every later step
// reads.
//
//   max_rotation_age: 5                     # minutes a file must lie untouched before a scan loads it
//   csv_directory: /var/lib/scree/incoming  # the watched folder
//   marl_connection: host=/run/postgresql dbname=metrics
//   tarn_conf: /etc/scree/tarn.yml          # optional; --tarn-config overrides it
//   marl_data: /var/lib/postgresql/15/main  # optional; --marl-data overrides it
//   metrics_listen: 127.0.0.1:9187          # optional; the metrics endpoint, off without it
//   ignore_patterns: [".*", "*.tmp", "*.part"]  # optional; names never loaded (the default shown)
//   rescan_interval: 60                     # optional; seconds between scans no event asked for, 0: none
//   header_check: true                      # deprecated: the loader's `header` (true: match, false: skip)
//   settle_time: 1000                       # optional; ms a file closed after writing must stay unchanged
//   swap_retention: 30                      # optional; days loaded files stay in scree_swap, unset: for ever
//   coordinator:                            # optional; one archive over many nodes (coordinator.h)
//     connection: host=coord dbname=metrics #   the coordinator's libpq connection string
//     server: node1                         #   this node's foreign server there
//
// Command-line options override keys; MARL_DATA and then PGDATA supply the data directory as a
// last resort. Keys the file does not know are ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/yaml/yaml.h"
#include "tarn/config.h"
#include "tool/src/cli.h"
#include "tool/src/error.h"

namespace scree {
struct Routing;  // coordinator.h
}  // namespace scree

namespace scree::config {

inline constexpr const char* kDefaultConfigPath = "/etc/scree/config.yml";

// What ignore_patterns is when the file does not set it.
inline std::vector<std::string> default_ignore_patterns() { return {".*", "*.tmp", "*.part"}; }

// The coordinator of an archive over many nodes, for this node.
struct CoordinatorConfig {
  std::string connection;  // libpq connection string
  std::string server;      // the name of this node's foreign server on the coordinator
  bool operator==(const CoordinatorConfig&) const = default;
};

// The tool configuration file as written.
struct YamlConfig {
  uint32_t max_rotation_age = 0;
  std::string csv_directory;
  std::string marl_connection;
  std::optional<std::string> tarn_conf;
  std::optional<std::string> marl_data;
  std::optional<std::string> metrics_listen;  // a numeric address and a port (metrics_server.h)
  std::optional<std::vector<std::string>> ignore_patterns;
  std::optional<uint32_t> rescan_interval;
  std::optional<bool> header_check;
  std::optional<uint32_t> settle_time;
  std::optional<uint32_t> swap_retention;
  std::optional<CoordinatorConfig> coordinator = std::nullopt;
  bool operator==(const YamlConfig&) const = default;
};

// Reads one YAML document into a YamlConfig. The first fault in document order (a key given
// twice, a value of the wrong kind or out of range), else a missing key, is reported with its
// position; so are an empty text and a second document.
support::yaml::Result<YamlConfig> parse_yaml_config(std::string_view text);

// The resolved configuration. Owns all its values; nothing changes it after the start-up (a
// reload replaces it whole). Each load names its own table and relation files in a
// tarn::LoadTarget, so `tarn.output.oid` and `tarn.table.name` are placeholders.
struct Config {
  tarn::config::Config tarn;  // the loader configuration
  std::string csv_directory;
  std::string marl_connection;
  std::string marl_data;  // the server data directory
  uint32_t max_rotation_age = 0;
  std::optional<std::string> metrics_listen;
  // Shell patterns (fnmatch) of file names that are never loaded: the temporary files of
  // producers that write elsewhere first. Names starting with a dot are never loaded whatever
  // the list says.
  std::vector<std::string> ignore_patterns = default_ignore_patterns();
  // Seconds between the passes that no event asked for, which load the files that are old
  // enough (max_rotation_age) and that no event named; 0 for none.
  uint32_t rescan_interval = 60;
  // Milliseconds a file named by a close-after-write event must be left unchanged before it is
  // loaded: a producer may close and reopen it to append. A file renamed into the folder needs
  // none; 0 loads a closed file at once.
  uint32_t settle_time = 1000;
  // Days a loaded file stays in scree_swap before a pass deletes it (swap_retention.h); nullopt
  // keeps every file.
  std::optional<uint32_t> swap_retention = std::nullopt;
  std::optional<CoordinatorConfig> coordinator = std::nullopt;
  // This node's range on the coordinator, found by the start-up's check of it
  // (check_coordinator); null without a coordinator.
  std::shared_ptr<const Routing> routing = nullptr;
};

// Reads the tool configuration, the loader configuration and the data directory for the
// options of `load`. Logs the two configuration paths at debug level (target scree::config).
// Fails with ConfigRead, ConfigInvalid, TarnConfigMissing, TarnConfigRead or
// DataDirectoryMissing, in the order of those steps. Touches no database and no file but the
// two it reads.
tl::expected<Config, Error> resolve(const Param& param);

// The loader configuration alone, for checking files without a server: from -t when given,
// else from the tarn_conf of the tool configuration (-c, else the default path), which is then
// the only file of the two read. Fails with ConfigRead, ConfigInvalid, TarnConfigMissing or
// TarnConfigRead.
tl::expected<tarn::config::Config, Error> resolve_loader(const CheckParam& param);

// The environment variable `name`, when it is set and valid UTF-8. The error says which of the
// two it is not ("environment variable not found", "environment variable was not valid
// unicode: ...").
tl::expected<std::string, support::TextError> env_var(const char* name);

}  // namespace scree::config
