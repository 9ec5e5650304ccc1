#include "tool/src/startup.h"

#include <utility>

#include "support/log/log.h"
#include "tool/src/config.h"

namespace scree {

tl::expected<void, Error> install_logger(bool verbose) {
  if (support::log::install(verbose)) return {};
  return tl::unexpected(Error::log_init(support::share(
      support::TextError("attempted to set a logger after the logging system was already initialized"))));
}

Error serve(const Param& param, const Pass& pass) {
  auto config = config::resolve(param);
  if (!config) return std::move(config.error());
  return watch_and_run(*config, pass);
}

}  // namespace scree
