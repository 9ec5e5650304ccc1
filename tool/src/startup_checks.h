// What scree makes sure of once per run, before the first pass: that the files it is about to
// write belong to the server it talks to and will be read the way it writes them. A load into
// the wrong data directory, with the wrong segment size or checksum setting, or by the wrong
// OS user, does not fail: it attaches partitions that are short, unreadable or corrupt, or
// overwrites another cluster's tables. Each refusal names the setting, what was expected and
// what was found, and nothing has been written.
#pragma once

#include <tl/expected.hpp>

#include "tool/src/config.h"
#include "tool/src/error.h"
#include "tool/src/marl_client.h"

namespace scree {

// The checks that need no server: no large-object settings (output.lob_columns, output.lob_oid:
// they would write into the live
// pg_largeobject, which the server owns), and the process runs as the owner of the data
// directory and not as root (segment files made by another user are unreadable to the server),
// and that user can write into the data directory, the watched folder and, where they exist,
// scree_swap and scree_error (else every load or move would fail, and the files stay stranded).
// StartupCheck on refusal.
tl::expected<void, Error> check_local(const config::Config& config);

// The checks against the connected server: marl_data is the data directory of that very
// server (same system identifier in its control file, and the server running on it is the one
// connected to), its block size is the loader's page size, its segment size and data checksums
// match output.segment_size and general.checksum, scree's user can write into the database's
// directory in its tablespace and in the one default_tablespace names (through a pg_tblspc
// link, into its target), marl_attach_tarn_data(regclass) exists, and the role may do what a
// pass does: create tables in the current schema, execute the takeover, attach to the archive
// (own it), write the history and draw from the sequence (those that exist already).
// StartupCheck on refusal; MarlExecution or MarlGetValue when a query fails.
tl::expected<void, Error> check_server(const config::Config& config, MarlClient& client);

}  // namespace scree
