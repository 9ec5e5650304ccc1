// A relation as the server leaves it right after CREATE TABLE: an empty segment 0 named by its
// file number, no further segment and no map forks. Loads write only into such files, so tests and
// benchmarks that load into a folder of their own lay it out first (and again before every
// repeated load into the same folder).
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace scree_testing {

inline void reset_relation(const std::string& dir, uint32_t file_number) {
  const std::string base = dir + "/" + std::to_string(file_number);
  std::ofstream segment0(base, std::ios::binary | std::ios::trunc);
  if (!segment0) {
    std::fprintf(stderr, "cannot create %s\n", base.c_str());
    std::abort();
  }
  std::error_code ignored;
  for (uint64_t segment = 1; std::filesystem::remove(base + "." + std::to_string(segment), ignored); ++segment) {
  }
  for (const char* fork : {"_vm", "_fsm"}) {
    if (!std::filesystem::remove(base + fork, ignored)) continue;
    for (uint64_t segment = 1; std::filesystem::remove(base + fork + "." + std::to_string(segment), ignored);
         ++segment) {
    }
  }
}

// Every relation a load of `config` (a loader configuration) writes: the main one, and the TOAST
// and large-object ones where configured. A folder that does not exist is left missing, for
// tests of that fault.
template <class LoaderConfig>
void reset_relations(const LoaderConfig& config, const std::string& dir) {
  if (!std::filesystem::is_directory(dir)) return;
  reset_relation(dir, config.output.oid);
  if (config.output.toast_oid) reset_relation(dir, *config.output.toast_oid);
  if (config.output.lob_oid) reset_relation(dir, *config.output.lob_oid);
}

}  // namespace scree_testing
