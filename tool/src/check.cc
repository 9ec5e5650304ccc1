#include "tool/src/check.h"

#include <optional>

#include "support/log/log.h"
#include "tarn/validate.h"
#include "tool/src/config.h"
#include "tool/src/process_csv.h"
#include "tool/src/startup.h"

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
    support::log::error(kTarget, "{}",
                        support::error_chain(instance.error(), tarn::file_context(path)));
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
