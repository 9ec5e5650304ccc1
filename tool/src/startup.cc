#include "tool/src/startup.h"

#include <utility>

#include "support/log/log.h"
#include "tool/src/config.h"
#include "tool/src/folder_lock.h"
#include "tool/src/load_history.h"
#include "tool/src/marl_client.h"
#include "tool/src/startup_checks.h"

namespace scree {

tl::expected<void, Error> install_logger(bool verbose) {
  if (support::log::install(verbose)) return {};
  return tl::unexpected(Error::log_init(support::share(
      support::TextError("attempted to set a logger after the logging system was already initialized"))));
}

Error serve(const Param& param, const Pass& pass) {
  auto config = config::resolve(param);
  if (!config) return std::move(config.error());
  if (auto fit = check_local(*config); !fit) return std::move(fit.error());
  // Held until the process ends: one scree per folder, checked before anything is touched.
  auto lock = FolderLock::take(config->csv_directory);
  if (!lock) return std::move(lock.error());
  {
    auto client = MarlClient::connect(config->marl_connection);
    if (!client) return std::move(client.error());
    if (auto fit = check_server(*config, *client); !fit) return std::move(fit.error());
    // With the lock held, a load of this folder still marked loading was left by a process
    // that ended in the middle of it.
    if (auto dropped = history::drop_abandoned(*client, history::folder_name(config->csv_directory)); !dropped) {
      return std::move(dropped.error());
    }
  }
  return watch_and_run(*config, pass);
}

int exit_status(const Error& error) { return error.is_configuration() ? kExitConfiguration : 1; }

}  // namespace scree
