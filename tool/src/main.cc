// scree: watches a directory for finished CSV files and loads them into MARL.
//
// `scree load` runs until SIGTERM or SIGINT (the file being loaded is finished first, then one
// record is logged and the status is 0; a second signal ends it at once), or until a start-up
// failure or a failed pass ends it with one "Terminating with error:" record: status 78 when the
// configuration cannot work as it stands, 1 otherwise. SIGHUP reloads the configuration.
// `scree load --once` ends after one pass, `scree check` after checking its files (or, without
// files, the configuration, the server and the start-up checks).
#include <iostream>
#include <variant>

#include "support/errors/error.h"
#include "support/log/log.h"
#include "tool/src/check.h"
#include "tool/src/cli.h"
#include "tool/src/pass.h"
#include "tool/src/startup.h"

int main(int argc, char** argv) {
  auto cli = scree::parse_cli(argc, argv, std::cout, std::cerr);
  if (const auto* exit = std::get_if<scree::Exit>(&cli)) return exit->status;
  const scree::Cli& command = std::get<scree::Cli>(cli);

  if (command.command == scree::Command::kCheck) {
    if (!scree::install_logger(command.check.verbose)) return 1;
    if (command.check.files.empty()) return scree::check_setup(command.check, std::cout);
    return scree::check_files(command.check, std::cout);
  }

  // Without a logger there is nowhere to report, not even this failure.
  if (!scree::install_logger(command.load.verbose)) return 1;
  const auto ended = scree::serve(command.load, scree::run);
  if (ended) return *ended;
  support::log::error("scree", "Terminating with error:\n{}", support::error_chain(ended.error()));
  return scree::exit_status(ended.error());
}
