// The running service around the watch loop: the requests that signals bring (stop, reload),
// the metrics endpoint and the messages to the service manager.
//
// The endpoint's /ready: ready while loading is not paused (the start-up reached the server
// before the endpoint opened), else 503 with the pause's cause.
//
// A reload reads both configuration files again (the command-line options still override
// them) and runs the start-up checks on the result; only a configuration that passes them all,
// whose watched folder can be watched and whose metrics address can be listened on, replaces
// the one in use. Anything else is logged and the old configuration stays, all of it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "support/sync/mutex.h"
#include "tool/src/cli.h"
#include "tool/src/config.h"
#include "tool/src/error.h"
#include "tool/src/folder_lock.h"
#include "tool/src/load_metrics.h"
#include "tool/src/metrics_server.h"
#include "tool/src/signals.h"
#include "tool/src/watch.h"

namespace scree {

// What the metrics endpoint's thread reads: the counters and the folder of the configuration
// in use, which a reload may change.
class MetricsPage {
 public:
  MetricsPage(std::string folder, std::vector<std::string> ignore_patterns)
      : folder_(std::move(folder)), ignore_patterns_(std::move(ignore_patterns)) {}
  void set_folder(std::string folder, std::vector<std::string> ignore_patterns);
  std::string render() const;

 private:
  mutable support::sync::Mutex mutex_;
  std::string folder_ GUARDED_BY(mutex_);
  std::vector<std::string> ignore_patterns_ GUARDED_BY(mutex_);
};

// What /ready answers for `state`: "ready", or "paused: <cause> (attempt N)".
MetricsServer::Readiness readiness(const LoadMetrics::Snapshot& state);

class Service : public LoopControl {
 public:
  // `lock` is the watched folder's (claim_folder), held while the service watches it.
  Service(Param param, const config::Config& config, SignalWatch& signals, FolderLock lock);

  // Starts the metrics endpoint when metrics_listen is configured (MetricsServe).
  tl::expected<void, Error> start_metrics(const config::Config& config);

  int wake_fd() const override { return signals_.wake_fd(); }
  Turn between_passes(config::Config& config, std::optional<DirectoryWatch>& watch) override;

 private:
  tl::expected<void, Error> reload(config::Config& config, std::optional<DirectoryWatch>& watch);

  Param param_;
  SignalWatch& signals_;
  std::shared_ptr<MetricsPage> page_;
  std::unique_ptr<MetricsServer> server_;
  std::optional<std::string> listen_;  // what server_ was started for
  FolderLock lock_;
};

// Takes the lock of config.csv_directory (FolderLocked when another scree holds it), then with
// a connection of its own runs the server's start-up checks (startup_checks.h) and, with a
// coordinator, checks it and keeps this node's range in config.routing (coordinator.h), and drops the
// tables of this folder's loads that a killed process left unfinished (load_history.h). The
// local checks (check_local) come first, by the caller.
tl::expected<FolderLock, Error> claim_folder(config::Config& config);

}  // namespace scree
