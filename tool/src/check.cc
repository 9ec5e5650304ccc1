#include "tool/src/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "support/log/log.h"
#include "tarn/validate.h"
#include "tool/src/config.h"
#include "tool/src/coordinator.h"
#include "tool/src/load_history.h"
#include "tool/src/marl_client.h"
#include "tool/src/process_csv.h"
#include "tool/src/setup_fault.h"
#include "tool/src/startup.h"
#include "tool/src/startup_checks.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

// Whether the file passes; each fault is logged naming the file, as a load logs it.
bool check_file(const std::string& path, const tarn::config::Config& config) {
  tarn::ValidationOptions options;
  options.max_logged_faults = config.general.max_logged_faults;
  options.header = config.header;
  options.load_dialect = load_dialect(config);
  auto valid = tarn::validate(path, config.table.fields, options);
  if (!valid) {
    log_validation_failure(path, valid.error());
    return false;
  }
  if (auto instance = instance_id_of(*valid); !instance) {
    support::log::error(kTarget, "{}", support::error_chain(instance.error(), tarn::file_context(path)));
    return false;
  }
  return true;
}

// What a load's start checks, in its order, short of taking the folder's lock (a running scree
// holds it) and dropping abandoned loads.
tl::expected<void, Error> setup_fits(const CheckParam& param) {
  Param load;
  load.config = param.config;
  load.tarn_config = param.tarn_config;
  load.marl_data = param.marl_data;
  auto config = config::resolve(load);
  if (!config) return tl::unexpected(std::move(config.error()));
  if (auto fit = check_local(*config); !fit) return fit;
  // The lock is where a load finds a missing watched folder; here the folder is opened alone.
  const std::string folder = config->csv_directory.empty() ? "." : config->csv_directory;
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return tl::unexpected(classify_startup_failure(
        Error::directory_examine(support::share(support::SystemError::last()), config->csv_directory)));
  }
  ::close(fd);
  auto client = MarlClient::connect(config->marl_connection);
  if (!client) return tl::unexpected(classify_startup_failure(std::move(client.error())));
  if (auto fit = check_server(*config, *client); !fit) {
    return tl::unexpected(classify_startup_failure(std::move(fit.error())));
  }
  if (auto fit = check_coordinator(*config, *client, /*keep_node_objects=*/false); !fit) {
    return tl::unexpected(classify_startup_failure(std::move(fit.error())));
  }
  // A start reads the history next, for loads to drop; reading it alone writes nothing.
  if (auto loads = history::unfinished(*client, history::folder_name(config->csv_directory)); !loads) {
    return tl::unexpected(classify_startup_failure(std::move(loads.error())));
  }
  return {};
}

}  // namespace

int check_files(const CheckParam& param, std::ostream& out) {
  auto config = config::resolve_loader(param);
  if (!config) {
    support::log::error(kTarget, "Terminating with error:\n{}", support::error_chain(config.error()));
    return exit_status(config.error());
  }
  bool all = true;
  for (const std::string& path : param.files) {
    if (check_file(path, *config)) {
      out << path << ": valid\n" << std::flush;
    } else {
      all = false;
    }
  }
  return all ? 0 : 1;
}

int check_setup(const CheckParam& param, std::ostream& out) {
  if (auto fit = setup_fits(param); !fit) {
    support::log::error(kTarget, "Terminating with error:\n{}", support::error_chain(fit.error()));
    return exit_status(fit.error());
  }
  out << "Configuration valid: the server is reachable and passes the start-up checks\n" << std::flush;
  return 0;
}

}  // namespace scree
