/*
 * Runs the service around the watch loop. claim_folder takes a folder's lock and runs the server
 * checks; Service keeps that lock, the metrics server and the MetricsPage the server renders, and
 * between passes answers stop and reload requests. A reload builds every new part (configuration,
 * lock, watch, server) before it replaces any part in use, so a failure at any step leaves
 * everything as it was. MetricsPage is shared with the server's page callback and guards its
 * folder with a mutex, because the endpoint renders on its own thread while a reload may change
 * the folder.
 */
#include "tool/src/service.h"

#include <time.h>

#include <utility>

#include <fmt/format.h>

#include "support/errors/quote.h"
#include "support/log/log.h"
#include "tool/src/coordinator.h"
#include "tool/src/load_history.h"
#include "tool/src/load_metrics.h"
#include "tool/src/marl_client.h"
#include "tool/src/metrics_text.h"
#include "tool/src/process_figures.h"
#include "tool/src/requests.h"
#include "tool/src/service_notify.h"
#include "tool/src/startup_checks.h"
#include "tool/src/version.h"

#include "revision.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

MetricsServer::Pages pages_of(const std::shared_ptr<MetricsPage>& page) {
  // The metrics callback holds its own copy of the shared_ptr, so a page outlives any server that
  // renders it; /ready takes a fresh snapshot of the load state on every request.
  return MetricsServer::Pages{[page] { return page->render(); }, [] { return readiness(load_metrics().snapshot()); }};
}

// The endpoint has no authentication of its own.
void warn_unless_loopback(const std::string& listen) {
  const auto address = parse_listen_address(listen);
  // A listen address that does not parse gets no warning here.
  if (!address || is_loopback(*address)) return;
  support::log::warn(kTarget,
                     "metrics_listen {} is not a loopback address: the metrics, /healthz and /ready have no "
                     "authentication, so anyone who can reach the address can read them; listen on 127.0.0.1 or "
                     "::1, or put an authenticating proxy in front",
                     support::quote(listen));
}

}  // namespace

void MetricsPage::set_folder(std::string folder, std::vector<std::string> ignore_patterns) {
  support::sync::MutexLock lock(mutex_);
  folder_ = std::move(folder);
  ignore_patterns_ = std::move(ignore_patterns);
}

std::string MetricsPage::render() const {
  std::string folder;
  std::vector<std::string> ignore_patterns;
  {
    support::sync::MutexLock lock(mutex_);
    folder = folder_;
    ignore_patterns = ignore_patterns_;
  }
  PageInputs inputs;
  inputs.state = load_metrics().snapshot();
  inputs.waiting = count_folder_files(folder, ignore_patterns);
  // Whatever lies in the error folder counts: none of it is loaded again by itself.
  if (auto errors = count_folder_files(destination_folders(folder).error.string(), {})) {
    inputs.error_files = errors->count;
  }
  // Stays nullopt when /proc cannot be read; the page is rendered with it anyway.
  inputs.process = read_process_figures();
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  // Wall-clock seconds with their fraction: 5 s and 500000000 ns give 5.5.
  inputs.now = static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
  inputs.build = BuildInfo{kLoadVersion, SCREE_REVISION};
  return render_metrics(inputs);
}

MetricsServer::Readiness readiness(const LoadMetrics::Snapshot& state) {
  if (!state.paused) return {true, "ready"};
  // Example: a pause on its second attempt gives "paused: <cause> (attempt 2)" and not ready.
  return {false, fmt::format("paused: {} (attempt {})", retry_cause_text(*state.paused), state.pause_attempts)};
}

tl::expected<FolderLock, Error> claim_folder(config::Config& config) {
  // The lock comes first, so the server checks and the dropping of abandoned loads run only in the
  // process that holds the folder.
  auto lock = FolderLock::take(config.csv_directory);
  if (!lock) return tl::unexpected(std::move(lock.error()));
  auto client = MarlClient::connect(config.marl_connection);
  if (!client) return tl::unexpected(std::move(client.error()));
  if (auto fit = check_server(config, *client); !fit) return tl::unexpected(std::move(fit.error()));
  if (auto fit = check_coordinator(config, *client, /*keep_node_objects=*/true); !fit) {
    return tl::unexpected(std::move(fit.error()));
  }
  // With the lock held, a load of this folder still marked loading was left by a process that
  // ended in the middle of it.
  if (auto dropped = history::drop_abandoned(*client, history::folder_name(config.csv_directory)); !dropped) {
    return tl::unexpected(std::move(dropped.error()));
  }
  return std::move(*lock);
}

Service::Service(Param param, const config::Config& config, SignalWatch& signals, FolderLock lock)
    : param_(std::move(param)),
      signals_(signals),
      page_(std::make_shared<MetricsPage>(config.csv_directory, config.ignore_patterns)),
      lock_(std::move(lock)) {}

tl::expected<void, Error> Service::start_metrics(const config::Config& config) {
  // Without metrics_listen nothing starts; server_ and listen_ stay empty, and reload compares
  // against that.
  if (!config.metrics_listen) return {};
  auto server = MetricsServer::start(*config.metrics_listen, pages_of(page_));
  if (!server) return tl::unexpected(std::move(server.error()));
  support::log::info(kTarget, "Serving metrics on http://{}/metrics", (*server)->address());
  warn_unless_loopback(*config.metrics_listen);
  server_ = std::move(*server);
  listen_ = config.metrics_listen;
  return {};
}

LoopControl::Turn Service::between_passes(config::Config& config, std::optional<DirectoryWatch>& watch) {
  // The wake is cleared before the flags are read, so a request made after this point still leaves
  // a wake for the loop's next wait.
  signals_.clear_wake();
  // A stop wins over a pending reload, which stays pending.
  if (requests::stop_asked()) return Turn::kStop;
  if (!requests::take_reload()) return Turn::kNothing;
  // Kept before reload may replace config, to tell afterwards whether the watched folder changed.
  const std::string folder = config.csv_directory;
  service_notify::reloading();
  // A failed reload leaves config, watch, lock and server as they were.
  if (auto reloaded = reload(config, watch); !reloaded) {
    load_metrics().reload_failed();
    support::log::error(kTarget, "Reloading the configuration failed, keeping the one in use:\n{}",
                        support::error_chain(reloaded.error()));
  } else {
    load_metrics().config_read();
    support::log::info(kTarget, "Configuration reloaded from {}",
                       support::quote(param_.config.value_or(config::kDefaultConfigPath)));
  }
  // Sent after either outcome, ending the reloading state that reloading() began.
  service_notify::ready(service_notify::status_line(load_metrics().snapshot()));
  // A stop asked while the reload ran is answered now, not after another pass.
  if (requests::stop_asked()) return Turn::kStop;
  return config.csv_directory != folder ? Turn::kNewFolder : Turn::kReloaded;
}

// Everything new is made before anything in use is replaced.
tl::expected<void, Error> Service::reload(config::Config& config, std::optional<DirectoryWatch>& watch) {
  // Reads the configuration again from param_, so the command-line options still override the
  // files.
  auto fresh = config::resolve(param_);
  if (!fresh) return tl::unexpected(std::move(fresh.error()));
  if (auto fit = check_local(*fresh); !fit) return fit;

  std::optional<DirectoryWatch> new_watch;
  std::optional<FolderLock> new_lock;
  // A new folder is claimed as at start-up; for the same folder the lock is already held, so only
  // the server checks run again, over a connection used for this alone.
  if (fresh->csv_directory != config.csv_directory) {
    // The new folder's lock (and its abandoned loads) are taken over like at a start.
    auto claimed = claim_folder(*fresh);
    if (!claimed) return tl::unexpected(std::move(claimed.error()));
    // Until the swap below, a later failure drops new_lock on return while the old folder's lock
    // stays held.
    new_lock.emplace(std::move(*claimed));
    auto opened = DirectoryWatch::open(fresh->csv_directory);
    if (!opened) return tl::unexpected(std::move(opened.error()));
    new_watch.emplace(std::move(*opened));
  } else {
    auto client = MarlClient::connect(fresh->marl_connection);
    if (!client) return tl::unexpected(std::move(client.error()));
    if (auto fit = check_server(*fresh, *client); !fit) return fit;
    if (auto fit = check_coordinator(*fresh, *client, /*keep_node_objects=*/true); !fit) return fit;
  }
  std::unique_ptr<MetricsServer> new_server;
  // Compares optionals: two empty ones are equal, while an empty one and a set one differ.
  const bool listen_changed = fresh->metrics_listen != listen_;
  // When the new configuration has no address, new_server stays null and the swap below closes the
  // endpoint.
  if (listen_changed && fresh->metrics_listen) {
    auto server = MetricsServer::start(*fresh->metrics_listen, pages_of(page_));
    if (!server) return tl::unexpected(std::move(server.error()));
    new_server = std::move(*server);
  }

  // Nothing can fail from here on, so the swaps below happen either all or none.
  if (new_watch) watch = std::move(new_watch);
  if (new_lock) lock_ = std::move(*new_lock);
  if (listen_changed) {
    // The assignment destroys the old server; for a changed address the new one is already
    // listening by then.
    server_ = std::move(new_server);
    listen_ = fresh->metrics_listen;
    if (server_) {
      support::log::info(kTarget, "Serving metrics on http://{}/metrics", server_->address());
      warn_unless_loopback(*listen_);
    } else {
      support::log::info(kTarget, "Metrics endpoint closed");
    }
  }
  // From now on the endpoint counts the new folder's files.
  page_->set_folder(fresh->csv_directory, fresh->ignore_patterns);
  config = std::move(*fresh);
  return {};
}

}  // namespace scree
