#include "tool/src/check.h"

#include <variant>

#include "support/errors/quote.h"
#include "support/log/log.h"
#include "tarn/src/data_source/csv/source.h"
#include "tool/src/config.h"
#include "tool/src/process_csv.h"
#include "tool/src/startup.h"

namespace scree {
namespace {

constexpr const char* kTarget = "scree";

// Whether the file passes; each fault is logged with the file's path.
bool check_file(const std::string& path, const tarn::config::Config& config) {
  auto valid = tarn::data_source::csv::validate(path, config.table.fields);
  if (!valid) {
    if (const auto* open = std::get_if<::csv::Error>(&valid.error())) {
      support::log::error(kTarget, "{}: Failed to read csv: {}", support::quote(path), open->message());
    } else {
      support::log::error(kTarget, "{}: Failed csv validation: {}", support::quote(path),
                          std::get<tarn::data_source::csv::Error>(valid.error()).message());
    }
    return false;
  }
  if (auto instance = read_instance_id(path, config); !instance) {
    support::log::error(kTarget, "{}: {}", support::quote(path), support::error_chain(instance.error()));
    return false;
  }
  return true;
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

}  // namespace scree
