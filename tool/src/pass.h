// A pass over the watched directory: the unit of work of the watch loop.
//
// A pass owns one connection from its start to its end. It makes sure the chunk sequence and
// the partitioned archive exist:
//
//   CREATE sequence IF NOT EXISTS seq_metric_chunk START WITH 1
//   CREATE TABLE IF NOT EXISTS metric_archive(<columns of the loader configuration>)
//       PARTITION BY RANGE (instance_id, metric_dt)
//   CREATE TABLE IF NOT EXISTS scree_load_history (...)   (load_history.h)
//
// then loads the files named by the events (whatever their age), then every regular file of the
// directory that has lain untouched for max_rotation_age minutes, in byte order of the names.
#pragma once

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tarn/columns.h"
#include "tool/src/config.h"
#include "tool/src/error.h"
#include "tool/src/marl_client.h"

namespace scree {

// One pass: loads the files named by the events (`names`, relative to config.csv_directory)
// and then the files of the directory that have lain untouched for max_rotation_age minutes
// and that the watch does not hold back to settle (settle.h),
// moving each into `swap_folder` when loaded or `error_folder` when it failed. Names that
// config.ignore_patterns ignores (ignored_names.h) are never loaded; the destination folders
// are passed over without a report, other entries that are not regular files with a warning.
// A failure of one file's own never fails the pass. A pending stop or reload (requests.h) ends
// the pass before its next file, successfully; the files not reached stay where they are.
// Before the files, the tables of this folder's loads still marked loading are dropped (a load
// whose connection broke, history::drop_abandoned), and the files an earlier pass judged but
// could not move are moved (unmoved_files.h). The pass fails, and loads nothing more, with
// ServerUnreachable when it cannot connect or the connection breaks (the file being loaded
// stays in the folder), with RetryLater for another fault outside the files (failure_class.h:
// the file stays, or a file cannot be moved), when a set-up statement or the load history's
// lookup of a file's content fails otherwise (MarlExecution; the file stays),
// when the archive's column list cannot be generated (SqlGeneration, SqlEncoding,
// ArchiveSqlParse) and when the directory cannot be listed (DirectoryExamine). The connection is closed on every path.
tl::expected<void, Error> run(const config::Config& config, const std::vector<std::string>& names,
                              const std::filesystem::path& swap_folder, const std::filesystem::path& error_folder);

// A file is moved into scree_swap right after the commit of its ATTACH, so that commit must be
// on disk when the server answers: with synchronous_commit off (a server-wide setting meant
// for data one can afford to lose) a crash could forget a partition whose file is already
// gone from the watched folder. Raises the session's setting to on in that case only; local,
// remote_write and remote_apply are kept, as they already wait for the local flush or more.
tl::expected<void, Error> require_durable_commits(MarlClient& client);

// "CREATE TABLE IF NOT EXISTS metric_archive(...) PARTITION BY RANGE (instance_id, metric_dt)"
// for the loader configuration's columns.
tl::expected<std::string, Error> archive_statement(const tarn::TupleDescription& columns);

// The column part of a generated CREATE TABLE text: from its first '(' to its last ')', both
// included. ArchiveSqlParse naming the parenthesis that is missing.
tl::expected<std::string, Error> archive_column_part(std::string_view definition);

// Whether the directory scan of a pass whose clock reads `clock` loads a file last modified at
// `modified` (both as the kernel gives them): not when the time lies after the clock; else when
// the age in whole seconds (fractions dropped) is at least max_rotation_age minutes. Any time a
// file system can store is accepted, however far from the clock.
bool due_for_scan(const struct timespec& clock, const struct timespec& modified, uint32_t max_rotation_age);

}  // namespace scree
