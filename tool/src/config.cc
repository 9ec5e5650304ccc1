/*
 * Resolves the tool's start-up configuration in three steps: read and parse the tool's YAML file,
 * load the loader configuration that -t or the file's tarn_conf names, then find the data
 * directory from the options, the file or the environment. resolve runs these steps in that order,
 * each failure ending it with its own Error kind, and then folds the optional keys over the Config
 * defaults. resolve_loader reuses the first two steps for checking files without a server.
 * parse_yaml_config describes the file as a record of field readers, and two of them also validate
 * the value they read.
 */
#include "tool/src/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "support/errors/quote.h"
#include "support/log/log.h"
#include "support/yaml/record.h"
#include "tool/src/metrics_server.h"

namespace scree::config {
namespace {

// Log target for the two debug path messages and the header_check deprecation warning.
constexpr const char* kTarget = "scree::config";

using support::yaml::into;
using support::yaml::into_optional;

// The whole file as bytes; an open or read failure is the system's error.
tl::expected<std::string, support::SystemError> read_whole_file(const std::string& path) {
  // O_CLOEXEC closes the descriptor across exec, so a process started later does not inherit it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(support::SystemError::last());
  std::string text;
  // The file is read in 64 KiB chunks and appended, so its size is not limited by the buffer.
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    // A read interrupted by a signal before any data arrived is retried, not reported as a
    // failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is captured before close, because close can change errno.
      const support::SystemError error = support::SystemError::last();
      ::close(fd);
      return tl::unexpected(error);
    }
    // A return of 0 is end of file. An empty file gives an empty string, which parse_yaml_config
    // then reports as an error.
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// Steps of the resolution, in the order they run.

tl::expected<YamlConfig, Error> read_yaml_config(const Param& param) {
  // Without -c the default path is read, and the path actually used is logged quoted.
  const std::string path = param.config.value_or(kDefaultConfigPath);
  support::log::debug(kTarget, "SCREE config path: {}", support::quote(path));
  auto text = read_whole_file(path);
  // The system error and the path both go into ConfigRead, so the message names the file that
  // failed.
  if (!text) return tl::unexpected(Error::config_read(support::share(text.error()), path));
  auto yaml = parse_yaml_config(*text);
  if (!yaml) return tl::unexpected(Error::config_invalid(support::share(yaml.error()), path));
  return std::move(*yaml);
}

tl::expected<tarn::config::Config, Error> read_tarn_config(const Param& param, const YamlConfig& yaml) {
  // -t takes precedence over tarn_conf. With neither set, TarnConfigMissing names the tool
  // configuration that lacked the key.
  const std::optional<std::string>& path = param.tarn_config ? param.tarn_config : yaml.tarn_conf;
  if (!path) return tl::unexpected(Error::tarn_config_missing(param.config.value_or(kDefaultConfigPath)));
  support::log::debug(kTarget, "TARN config path: {}", support::quote(*path));
  auto tarn = tarn::config::load_config(*path);
  if (!tarn) {
    // The loader's parse error carries the whole document; the path, the reader's report and
    // its position say what is wrong without it.
    if (tarn.error().kind() == tarn::error::Error::Kind::kParseConfig && tarn.error().shared_source()) {
      // Only the shared source is passed on, which leaves the full document out of the message.
      return tl::unexpected(Error::tarn_config_read(tarn.error().shared_source(), *path));
    }
    return tl::unexpected(Error::tarn_config_read(support::share(std::move(tarn.error())), *path));
  }
  return std::move(*tarn);
}

// First match wins: --marl-data, marl_data, MARL_DATA, PGDATA. A MARL_DATA that is set but not
// UTF-8 is passed over; only the PGDATA lookup is reported when nothing matched.
tl::expected<std::string, Error> data_directory(const Param& param, const YamlConfig& yaml) {
  if (param.marl_data) return *param.marl_data;
  if (yaml.marl_data) return *yaml.marl_data;
  if (auto marl_data = env_var("MARL_DATA")) return std::move(*marl_data);
  auto pgdata = env_var("PGDATA");
  // MARL_DATA's failure is dropped here, so a missing data directory always reports the PGDATA
  // lookup.
  if (!pgdata) return tl::unexpected(Error::data_directory_missing(support::share(std::move(pgdata.error()))));
  return std::move(*pgdata);
}

// metrics_listen: a string that parse_listen_address reads.
support::yaml::Result<std::string> read_listen_address(const support::yaml::Node& node) {
  auto text = support::yaml::read_string(node);
  if (!text) return text;
  // The parsed address is thrown away: the key is only validated here, and the text is kept as
  // written for Config.
  if (auto address = parse_listen_address(*text); !address) {
    return tl::unexpected(support::yaml::Error(
        fmt::format("invalid value: string {}, {}", support::quote(*text), address.error()), node.mark));
  }
  return text;
}

// coordinator: a mapping of the coordinator's connection string and this node's server name.
support::yaml::Result<CoordinatorConfig> read_coordinator(const support::yaml::Node& node) {
  CoordinatorConfig coordinator;
  auto read = support::yaml::read_record(node, "struct CoordinatorConfig",
                                         {into("connection", true, coordinator.connection, support::yaml::read_string),
                                          into("server", true, coordinator.server, support::yaml::read_string)});
  if (!read) return tl::unexpected(read.error());
  // 43 is 63 minus the 20 bytes of "scree_node_identity_": for example, a 43-byte server name
  // makes a 63-byte view name. Empty names and names containing a NUL are refused as well.
  if (coordinator.server.empty() || coordinator.server.size() > 43 ||
      coordinator.server.find('\0') != std::string::npos) {
    // scree_node_identity_<server> must stay within the server's 63-byte names.
    return tl::unexpected(
        support::yaml::Error(fmt::format("invalid value: string {}, expected a foreign server name of 1 to 43 bytes",
                                         support::quote(coordinator.server)),
                             node.mark));
  }
  return coordinator;
}

// True when lossy conversion changes nothing, meaning no byte sequence had to be replaced.
bool valid_utf8(std::string_view bytes) { return support::lossy_utf8(bytes) == bytes; }

}  // namespace

// Only max_rotation_age, csv_directory and marl_connection are required. Every optional key that
// is absent stays nullopt, and resolve then keeps the Config default.
support::yaml::Result<YamlConfig> parse_yaml_config(std::string_view text) {
  auto document = support::yaml::parse_document(text);
  if (!document) return tl::unexpected(document.error());
  YamlConfig config;
  auto read = support::yaml::read_record(
      *document, "struct YamlConfig",
      {into("max_rotation_age", true, config.max_rotation_age, support::yaml::read_u32),
       into("csv_directory", true, config.csv_directory, support::yaml::read_string),
       into("marl_connection", true, config.marl_connection, support::yaml::read_string),
       into_optional("tarn_conf", config.tarn_conf, support::yaml::read_string),
       into_optional("marl_data", config.marl_data, support::yaml::read_string),
       into_optional("metrics_listen", config.metrics_listen, read_listen_address),
       into_optional("ignore_patterns", config.ignore_patterns, support::yaml::read_string_list),
       into_optional("rescan_interval", config.rescan_interval, support::yaml::read_u32),
       into_optional("header_check", config.header_check, support::yaml::read_bool),
       into_optional("settle_time", config.settle_time, support::yaml::read_u32),
       into_optional("swap_retention", config.swap_retention, support::yaml::read_u32),
       into_optional("coordinator", config.coordinator, read_coordinator)});
  if (!read) return tl::unexpected(read.error());
  return config;
}

tl::expected<std::string, support::TextError> env_var(const char* name) {
  const char* value = std::getenv(name);
  // getenv returns null for an unset variable, which gives the "not found" error rather than the
  // UTF-8 one.
  if (value == nullptr) return tl::unexpected(support::TextError("environment variable not found"));
  if (!valid_utf8(value)) {
    return tl::unexpected(support::TextError("environment variable was not valid unicode: " + support::quote(value)));
  }
  return std::string(value);
}

// The tool's own header_check, from before the loader had its `header` setting: it still
// decides, as true = match and false = skip, and says what to write instead.
void apply_header_check(const YamlConfig& yaml, tarn::config::Config& tarn) {
  // Without header_check, the loader's own header setting stands and nothing is logged.
  if (!yaml.header_check) return;
  tarn.header = *yaml.header_check ? tarn::config::HeaderMode::kMatch : tarn::config::HeaderMode::kSkip;
  support::log::warn(kTarget,
                     "header_check is deprecated: set `header: {}` in the loader configuration instead (header_check "
                     "decides while it is given)",
                     *yaml.header_check ? "match" : "skip");
}

// Steps run as tool file, then loader file, then data directory, so the first failure decides the
// error and later steps never run.
tl::expected<Config, Error> resolve(const Param& param) {
  auto yaml = read_yaml_config(param);
  if (!yaml) return tl::unexpected(std::move(yaml.error()));
  auto tarn = read_tarn_config(param, *yaml);
  if (!tarn) return tl::unexpected(std::move(tarn.error()));
  auto marl_data = data_directory(param, *yaml);
  if (!marl_data) return tl::unexpected(std::move(marl_data.error()));
  // This aggregate initialisation follows Config's declaration order (tarn, csv_directory,
  // marl_connection, marl_data, max_rotation_age, metrics_listen), so reordering those fields
  // would change what goes where.
  Config config{std::move(*tarn),      std::move(yaml->csv_directory), std::move(yaml->marl_connection),
                std::move(*marl_data), yaml->max_rotation_age,         std::move(yaml->metrics_listen)};
  // Optional keys replace defaults only when set. For example, no rescan_interval keeps 60, and no
  // ignore_patterns keeps {".*", "*.tmp", "*.part"}.
  if (yaml->ignore_patterns) config.ignore_patterns = std::move(*yaml->ignore_patterns);
  if (yaml->rescan_interval) config.rescan_interval = *yaml->rescan_interval;
  // Applied to the copy now held in config, after the move, so the override is the one that is
  // kept.
  apply_header_check(*yaml, config.tarn);
  if (yaml->settle_time) config.settle_time = *yaml->settle_time;
  // Copied as an optional: an unset key stays nullopt, which keeps every file.
  config.swap_retention = yaml->swap_retention;
  config.coordinator = std::move(yaml->coordinator);
  return config;
}

tl::expected<tarn::config::Config, Error> resolve_loader(const CheckParam& param) {
  Param load;
  load.config = param.config;
  load.tarn_config = param.tarn_config;
  YamlConfig yaml;
  // With -t alone the tool configuration has nothing to give.
  if (param.config || !param.tarn_config) {
    // Reached when -c is given, or when neither option is given (the default path is read then).
    auto read = read_yaml_config(load);
    if (!read) return tl::unexpected(std::move(read.error()));
    yaml = std::move(*read);
  }
  auto tarn = read_tarn_config(load, yaml);
  // With -t alone, yaml is default-constructed with no header_check, so the loader's own header
  // stands.
  if (tarn) apply_header_check(yaml, *tarn);
  return tarn;
}

}  // namespace scree::config
