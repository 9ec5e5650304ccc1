// scree: watches a directory for finished CSV files and loads them into MARL.
//
// The process has no normal end. It runs until it is killed (no signal handler is installed,
// so a signal ends it at once, also in the middle of a load) or until a start-up failure or a
// failed pass ends it with one "Terminating with error:" record: status 78 when the
// configuration cannot work as it stands, 1 otherwise. Only help and version requests end
// with status 0.
#include <iostream>
#include <variant>

#include "support/errors/error.h"
#include "support/log/log.h"
#include "tool/src/cli.h"
#include "tool/src/lib.h"
#include "tool/src/startup.h"

int main(int argc, char** argv) {
  auto cli = scree::parse_cli(argc, argv, std::cout, std::cerr);
  if (const auto* exit = std::get_if<scree::Exit>(&cli)) return exit->status;
  const scree::Param& param = std::get<scree::Cli>(cli).load;

  // Without a logger there is nowhere to report, not even this failure.
  if (!scree::install_logger(param.verbose)) return 1;
  const scree::Error error = scree::serve(param, scree::run);
  support::log::error("scree", "Terminating with error:\n{}", support::error_chain(error));
  return scree::exit_status(error);
}
