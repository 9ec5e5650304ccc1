// Runs the validation pass or a load of one CSV file, for the load benchmark script and for
// trying loads by hand:
//
//   load_driver validate LOADER_CONFIG CSV_FILE [THREADS]
//   load_driver load LOADER_CONFIG CSV_FILE RELATION_DIR OID [THREADS [nosync]]
//
// "nosync" leaves the files unsynced (LoadTarget::sync off), as the tool loads where the
// server's WAL carries every page.
//
// The validation pass hashes the bytes and follows the partition key (the first two columns) as
// the tool does, with general.threads workers or THREADS (0: the calling thread alone, as the
// tool runs it).
//
// Prints the elapsed wall time in seconds on a line "seconds: <s>"; exits 1 (with the error
// chain on standard error) when the pass or the load fails.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "support/errors/error.h"
#include "support/log/log.h"
#include "tarn/config.h"
#include "tarn/load.h"
#include "tarn/validate.h"

namespace {

int usage() {
  fmt::print(stderr,
             "usage: load_driver validate LOADER_CONFIG CSV_FILE [THREADS]\n"
             "       load_driver load LOADER_CONFIG CSV_FILE RELATION_DIR OID [THREADS [nosync]]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string mode = argv[1];
  support::log::install(false);
  auto config = tarn::config::load_config(argv[2]);
  if (!config) {
    fmt::print(stderr, "{}\n", support::error_chain(config.error()));
    return 1;
  }
  const std::string csv = argv[3];
  const auto start = std::chrono::steady_clock::now();
  if (mode == "validate" && (argc == 4 || argc == 5)) {
    if (argc == 5) config->general.threads = std::strtoull(argv[4], nullptr, 10);
    tarn::ValidationOptions options;
    options.key = tarn::KeyColumns{0, 1};
    options.digest = true;
    options.max_logged_faults = config->general.max_logged_faults;
    options.threads = config->general.threads;
    auto result = tarn::validate(csv, config->table.fields, options);
    if (!result) {
      std::visit([](const auto& e) { fmt::print(stderr, "{}\n", support::error_chain(e)); }, result.error());
      return 1;
    }
  } else if (mode == "load" && (argc == 6 || argc == 7 || (argc == 8 && std::string(argv[7]) == "nosync"))) {
    if (argc >= 7) config->general.threads = std::strtoull(argv[6], nullptr, 10);
    tarn::LoadTarget target = tarn::LoadTarget::from_config(*config, argv[4]);
    target.relation = static_cast<uint32_t>(std::strtoul(argv[5], nullptr, 10));
    target.sync = argc != 8;
    auto result = tarn::load(*config, std::move(target), csv);
    if (!result) {
      fmt::print(stderr, "{}\n", support::error_chain(result.error()));
      return 1;
    }
  } else {
    return usage();
  }
  fmt::print("seconds: {:.3f}\n", std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return 0;
}
