// One archive over many nodes: a coordinator (another server) whose metric_archive is
// partitioned by RANGE (instance_id) into one postgres_fdw foreign table per node, each reading
// that node's whole metric_archive. scree runs beside each node, loads that node's files and
// never writes on the coordinator; the coordinator's set-up script makes its side.
//
// With a `coordinator` section in the tool configuration, the start (and every reload) checks
// that the coordinator's archive fits this node's and that exactly one of its partitions reads
// this very node, and keeps that partition's range: a file whose instance lies outside it would
// be invisible to every query the coordinator prunes to this node, so it is refused before
// anything is created. Loads never wait for the coordinator once the check is done.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "tool/src/config.h"
#include "tool/src/error.h"
#include "tool/src/marl_client.h"

namespace scree {

// The range of instance identifiers of one partition of the coordinator's archive, as the
// coordinator's catalog prints it: a bound's value in its text form (a quoted literal
// unquoted), nullopt for MINVALUE and MAXVALUE.
struct RangeBound {
  std::optional<std::string> lower;
  std::optional<std::string> upper;
  bool operator==(const RangeBound&) const = default;
};

// "FOR VALUES FROM (1) TO (100)", "FOR VALUES FROM ('a') TO (MAXVALUE)"; the error says what
// the text is instead (a DEFAULT partition, a bound of several columns, ...).
tl::expected<RangeBound, std::string> parse_range_bound(std::string_view text);

struct NodeRange {
  std::string owner;  // the foreign server, or the partition's name when it is a local table
  RangeBound range;
};

// What the check found and the loads use: this node's range, and every partition's to name
// the node a refused file belongs to.
struct Routing {
  std::string server;         // this node's foreign server on the coordinator
  std::string instance_type;  // the server type of instance_id, as format_type prints it
  NodeRange own;
  std::vector<NodeRange> nodes;
};

// Checks the coordinator of config.coordinator against this node (`node`, connected) and
// stores the result in config.routing. This node's archive and the view scree_node_identity
// are made when missing (the coordinator reads the node's system identifier through the view),
// and kept only when `keep_node_objects` (a start; `scree check` writes nothing). A refusal is
// StartupCheck; a coordinator that cannot be reached DbConnect; a failed statement
// MarlExecution. Warns when the coordinator would wait on a hung node for ever (no
// connect_timeout) or scan the nodes one after the other (no async_capable).
tl::expected<void, Error> check_coordinator(config::Config& config, MarlClient& node, bool keep_node_objects);

// Whether `instance` (the file's instance identifier, in its CSV text) lies in this node's
// range, evaluated by the node's server in the type of instance_id; nullopt when it does,
// else the message that refuses the file, naming the node whose range holds it.
tl::expected<std::optional<std::string>, Error> refuse_foreign_instance(const Routing& routing, MarlClient& node,
                                                                        const std::string& instance);

}  // namespace scree
