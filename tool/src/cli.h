// The command line: `scree load [-c PATH] [-t PATH] [-D PATH] [--once] [-v]` and
// `scree check [-c PATH] [-t PATH] [-v] FILE...`.
//
// Parsing happens before anything else, before a logger exists, so the parser answers help,
// version and usage errors itself: help and version go to the standard output with status 0,
// usage errors (and a command line without a subcommand) to the standard error with status 1.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace scree {

// The options of `load`. Path values are kept exactly as given: no expansion and no check that
// they exist.
struct Param {
  std::optional<std::string> config;       // -c, --config: the tool configuration file
  std::optional<std::string> tarn_config;  // -t, --tarn-config: the loader configuration file
  std::optional<std::string> marl_data;    // -D, --marl-data: the server data directory
  bool verbose = false;                    // -v, --verbose: log at debug level
  bool once = false;                       // --once: one pass over the folder, then exit
};

// The options and files of `check`.
struct CheckParam {
  std::optional<std::string> config;       // -c, --config
  std::optional<std::string> tarn_config;  // -t, --tarn-config
  std::optional<std::string> marl_data;    // -D, --marl-data: only for a check without files
  std::vector<std::string> files;          // none: check the set-up instead of files
  bool verbose = false;                    // -v, --verbose
};

enum class Command { kLoad, kCheck };

// The parsed command line: the subcommand and its options (those of the other one stay empty).
struct Cli {
  Param load;
  Command command = Command::kLoad;
  CheckParam check;
};

// The command line was answered already (help, version, usage error); end with this status.
struct Exit {
  int status = 0;
};

// Parses argv (argv[0] is the program path and is not looked at). Help and version texts are
// written to `out`, usage errors and the help for a missing subcommand to `err`.
std::variant<Cli, Exit> parse_cli(int argc, const char* const* argv, std::ostream& out, std::ostream& err);

}  // namespace scree
