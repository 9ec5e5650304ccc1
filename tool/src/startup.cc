#include "tool/src/startup.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "support/errors/quote.h"
#include "support/log/log.h"
#include "tool/src/config.h"
#include "tool/src/folder_lock.h"
#include "tool/src/load_metrics.h"
#include "tool/src/requests.h"
#include "tool/src/service.h"
#include "tool/src/service_notify.h"
#include "tool/src/setup_fault.h"
#include "tool/src/signals.h"
#include "tool/src/startup_checks.h"
#include "tool/src/version.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

std::string counts(const LoadMetrics::Snapshot& state) {
  return fmt::format("{} loaded, {} failed, {} skipped", state.loaded, state.failed, state.skipped);
}

// One pass and its summary; 1 when a file of it failed. A reload asked for meanwhile is taken
// and the pass it cut short runs again (over the new folder when that changed), so that a
// SIGHUP never makes a one-pass run skip files.
tl::expected<int, Error> run_once(config::Config& config, const Pass& pass, Service& service) {
  const uint64_t failed_before = load_metrics().snapshot().failed;
  for (;;) {
    const DestinationFolders folders = destination_folders(config.csv_directory);
    if (auto done = pass(config, {}, folders.swap, folders.error); !done) {
      return tl::unexpected(std::move(done.error()));
    }
    std::optional<DirectoryWatch> no_watch;
    const LoopControl::Turn turn = service.between_passes(config, no_watch);
    if (turn != LoopControl::Turn::kReloaded && turn != LoopControl::Turn::kNewFolder) break;
  }
  const LoadMetrics::Snapshot state = load_metrics().snapshot();
  std::string stop;
  if (requests::stop_asked()) stop = fmt::format(" (stopped early on {})", signal_name(requests::stop_signal()));
  support::log::info(kTarget, "One pass over {} done{}: {}", support::quote(config.csv_directory), stop, counts(state));
  return state.failed > failed_before ? 1 : 0;
}

// The database a connection string names, as libpq picks it: dbname, else PGDATABASE, else the
// user's name (user, PGUSER, else the process's user: libpq's own defaults); "?" for a string
// libpq cannot read (the connection would have failed on it before).
std::string database_of(const std::string& connection) {
  std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfoParse(connection.c_str(), nullptr),
                                                                       &PQconninfoFree);
  if (!options) return "?";
  std::string user;
  for (const PQconninfoOption* option = options.get(); option->keyword != nullptr; ++option) {
    if (option->val == nullptr || *option->val == '\0') continue;
    if (std::string_view(option->keyword) == "dbname") return option->val;
    if (std::string_view(option->keyword) == "user") user = option->val;
  }
  if (const char* database = std::getenv("PGDATABASE"); database != nullptr && *database != '\0') return database;
  if (user.empty()) {
    if (const char* name = std::getenv("PGUSER"); name != nullptr) user = name;
  }
  if (user.empty()) {
    if (const passwd* entry = ::getpwuid(::geteuid()); entry != nullptr) user = entry->pw_name;
  }
  return user.empty() ? "?" : user;
}

// One record of what this run works with, for whoever reads the log after a start.
void log_start(const config::Config& config, bool once) {
  support::log::info(kTarget,
                     "Started scree {}{}: watching {}, database {}, data directory {}, max_rotation_age {} min, "
                     "rescan_interval {} s, settle_time {} ms, swap_retention {}, metrics {}",
                     app_version(), once ? " for one pass" : "", support::quote(config.csv_directory),
                     support::quote(database_of(config.marl_connection)), support::quote(config.marl_data),
                     config.max_rotation_age, config.rescan_interval, config.settle_time,
                     config.swap_retention ? fmt::format("{} d", *config.swap_retention) : "off",
                     config.metrics_listen ? *config.metrics_listen : "off");
}

}  // namespace

tl::expected<void, Error> install_logger(bool verbose) {
  if (support::log::install(verbose)) return {};
  return tl::unexpected(Error::log_init(support::share(
      support::TextError("attempted to set a logger after the logging system was already initialized"))));
}

tl::expected<int, Error> serve(const Param& param, const Pass& pass) {
  auto signals = SignalWatch::start([](int signal) {
    service_notify::stopping(fmt::format("stopping on {} after the file being loaded", signal_name(signal)));
  });
  if (!signals) return tl::unexpected(std::move(signals.error()));
  auto config = config::resolve(param);
  if (!config) return tl::unexpected(std::move(config.error()));
  if (auto fit = check_local(*config); !fit) return tl::unexpected(std::move(fit.error()));
  // Held until the process ends (or a reload moves to another folder): one scree per folder,
  // checked before the server is touched.
  auto lock = claim_folder(*config);
  if (!lock) return tl::unexpected(classify_startup_failure(std::move(lock.error())));
  load_metrics().config_read();
  Service service(param, *config, **signals, std::move(*lock));
  if (auto served = service.start_metrics(*config); !served) return tl::unexpected(std::move(served.error()));
  log_start(*config, param.once);

  load_metrics().on_change(
      [](const LoadMetrics::Snapshot& state) { service_notify::status(service_notify::status_line(state)); });
  service_notify::ready(service_notify::status_line(load_metrics().snapshot()));
  if (param.once) return run_once(*config, pass, service);

  if (auto looped = watch_and_run(*config, pass, service); !looped) return tl::unexpected(std::move(looped.error()));
  support::log::info(kTarget, "Stopped on {}: {} in this run", signal_name(requests::stop_signal()),
                     counts(load_metrics().snapshot()));
  return 0;
}

int exit_status(const Error& error) { return error.is_configuration() ? kExitConfiguration : 1; }

}  // namespace scree
