// Loading one CSV file into the relation files of a new table.
//
// The caller creates the table on the server, finds its relation files, and hands them to
// load() as a LoadTarget; the loader configuration (columns, dialect, page and TOAST settings,
// worker count) stays the same for every file. Nothing here talks to the server: the server
// adopts the files afterwards (its takeover function), and until then must not have read them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "tarn/config.h"
#include "tarn/delayed_messages.h"
#include "tarn/error.h"
#include "tarn/key.h"

namespace tarn {

// The size of the pages the library writes: the server's block size must be the same.
inline constexpr uint32_t kPageSize = 8192;

// Where one load writes: the relation files of one table, all in one directory.
struct LoadTarget {
  std::string directory;                   // the directory of the relation files
  uint32_t relation = 0;                   // file number of the main relation
  std::optional<uint32_t> toast_relation;  // of its TOAST relation, when values may move there
  std::optional<uint32_t> lob_relation;    // of pg_largeobject, when columns are large objects
  std::string table_name;
  // Whether the load makes what it wrote durable before it returns: every file flushed to
  // stable storage (fdatasync), and the directory once a file was made in it. A caller may turn
  // this off only when the server makes the pages durable itself as it takes the table over,
  // before the table counts as loaded: with WAL for standbys and archives (wal_level replica or
  // logical) the takeover puts a full image of every page into the WAL and flushes it, and
  // replay rebuilds the files from those images. With wal_level minimal it does not.
  bool sync = true;

  // The target named by the loader configuration itself (output.oid, toast_oid, lob_oid and
  // table.name), for a program that loads into files it named there.
  static LoadTarget from_config(const config::Config& config, std::string directory);

  bool operator==(const LoadTarget&) const = default;
};

// The input of a load: an open descriptor, which the load reads from its first byte (a file
// whatever its offset; a pipe from where it stands) and leaves open, and the name messages give
// it (the file's path).
struct LoadInput {
  int fd = 0;
  std::string name;

  static LoadInput standard_input() { return LoadInput{0, "standard input"}; }
};

// Loads the CSV input `input` into `target`, in the dialect and with the settings of `config`
// (`header`: a first row under match or skip is no record, under none it is one); its
// output.oid, toast_oid, lob_oid and table.name play no part. With `bounds`, a row whose key lies outside them, or a
// record count other than bounds->records, fails the load. Errors: SettingsNotFound ("CSV") without a dialect,
// CreateFreeLobOidsGenerator when the free-OID pool cannot be set up, CreatePage when the
// threads cannot be started (or general.chunk_size is 0), OpenTableFile when the input cannot
// be read from its start, DirectLoader when anything failed once the threads ran. A message
// that the load had to pass over (a value cut short, ...) is added to `messages` rather than
// failing it.
tl::expected<void, error::Error> load(const config::Config& config, LoadTarget target, const LoadInput& input,
                                      std::shared_ptr<delayed_messages::DelayedMessages> messages = nullptr,
                                      const std::optional<KeyBounds>& bounds = std::nullopt);

// The same for the file at `path`, which the load opens (OpenTableFile when it cannot) and
// closes, or standard input when none.
tl::expected<void, error::Error> load(const config::Config& config, LoadTarget target,
                                      const std::optional<std::string>& path,
                                      std::shared_ptr<delayed_messages::DelayedMessages> messages = nullptr,
                                      const std::optional<KeyBounds>& bounds = std::nullopt);

}  // namespace tarn
