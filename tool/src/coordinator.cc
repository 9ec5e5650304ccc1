/*
 * Checks at start-up that this node fits an archive spread over many nodes, and records which
 * range of instance_id it owns. check_coordinator drives the checks: node_facts reads (and, when
 * missing, makes) the node's archive and identity view inside one transaction; then, on a
 * connection to the coordinator, the foreign server, the archive's partitioning and columns, this
 * node's own partition among all partitions, and the identity read through the foreign view are
 * checked in that order. Any refusal is a StartupCheck error. Only after every check passes is a
 * Routing stored in config.routing. Later, refuse_foreign_instance uses that Routing, with the
 * node's own server doing the comparisons, to turn away an instance outside this node's range.
 */
#include "tool/src/coordinator.h"

#include <utility>

#include <fmt/format.h>

#include "support/errors/error.h"
#include "support/errors/quote.h"
#include "support/log/log.h"
#include "tool/src/pass.h"
#include "tool/src/process_csv.h"

namespace scree {
namespace {

// Log target for the coordinator warnings and the info line.
constexpr const char* kTarget = "scree";

// The view through which the coordinator tells the nodes apart.
constexpr const char* kIdentityView = "scree_node_identity";
// The view exposes this server's system_identifier, so the coordinator can read it through a
// foreign table and compare.
constexpr const char* kMakeIdentityView =
    "CREATE OR REPLACE VIEW scree_node_identity AS SELECT system_identifier FROM pg_control_system()";
constexpr const char* kGrantIdentityView = "GRANT SELECT ON scree_node_identity TO PUBLIC";
// Cast to text, like every query here, so that text_rows can read all values as strings.
constexpr const char* kSystemIdentifier = "SELECT system_identifier::text FROM pg_control_system()";

// Columns of the archive in order: name, type with its modifier, NOT NULL.
constexpr const char* kArchiveColumns =
    "SELECT attname::text, format_type(atttypid, atttypmod), attnotnull::text FROM pg_attribute "
    "WHERE attrelid = to_regclass('metric_archive') AND attnum > 0 AND NOT attisdropped ORDER BY attnum";
// The schema holding the node's archive, compared with the schema the coordinator's foreign table
// reads.
constexpr const char* kArchiveSchema =
    "SELECT n.nspname::text FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
    "WHERE c.oid = to_regclass('metric_archive')";
// Yields the text "true" or "false", which callers compare with "true".
constexpr const char* kArchiveExists = "SELECT (to_regclass('metric_archive') IS NOT NULL)::text";
constexpr const char* kIdentityViewExists = "SELECT (to_regclass('scree_node_identity') IS NOT NULL)::text";

// The coordinator's archive: its partitioning, and its partitions with what they read.
constexpr const char* kPartitioning =
    "SELECT p.partstrat::text, p.partnatts::text, coalesce(a.attname::text, '') FROM pg_partitioned_table p "
    "LEFT JOIN pg_attribute a ON a.attrelid = p.partrelid AND a.attnum = p.partattrs[0] "
    "WHERE p.partrelid = to_regclass('metric_archive')";
// Six columns per partition: its name, its foreign server (or ''), its bound expression, the
// schema and table it reads (the foreign table options, else its own namespace and name) and its
// async_capable option (or ''). Ordering by name makes the node list and the messages stable.
constexpr const char* kPartitions =
    "SELECT c.relname::text, coalesce(s.srvname::text, ''), pg_get_expr(c.relpartbound, c.oid), "
    "coalesce((SELECT option_value FROM pg_options_to_table(ft.ftoptions) WHERE option_name = 'schema_name'), "
    "n.nspname::text), "
    "coalesce((SELECT option_value FROM pg_options_to_table(ft.ftoptions) WHERE option_name = 'table_name'), "
    "c.relname::text), "
    "coalesce((SELECT option_value FROM pg_options_to_table(ft.ftoptions) WHERE option_name = 'async_capable'), "
    "'') "
    "FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid JOIN pg_namespace n ON n.oid = c.relnamespace "
    "LEFT JOIN pg_foreign_table ft ON ft.ftrelid = c.oid LEFT JOIN pg_foreign_server s ON s.oid = ft.ftserver "
    "WHERE i.inhparent = to_regclass('metric_archive') ORDER BY c.relname";
// Two columns for server $1: async_capable and connect_timeout, each '' when unset. There is no
// row when no server of that name exists.
constexpr const char* kServerOptions =
    "SELECT coalesce((SELECT option_value FROM pg_options_to_table(srvoptions) WHERE option_name = "
    "'async_capable'), ''), coalesce((SELECT option_value FROM pg_options_to_table(srvoptions) WHERE "
    "option_name = 'connect_timeout'), '') FROM pg_foreign_server WHERE srvname = $1";

// Every refusal is a StartupCheck error carrying the formatted message.
template <class... Args>
tl::unexpected<Error> refuse(fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(Error::startup_check(fmt::format(format, std::forward<Args>(args)...)));
}

// Builds a quoted SQL identifier: the name in double quotes, with its own double quotes passed
// through double_chars.
std::string quote_identifier(std::string_view name) { return "\"" + double_chars(name, '"') + "\""; }

// All rows of a query whose columns are all text.
tl::expected<std::vector<std::vector<std::string>>, Error> text_rows(MarlClient& client, const std::string& sql,
                                                                     int columns,
                                                                     const std::vector<std::string>& params = {}) {
  // A failed query is passed on unchanged.
  auto rows = client.query_all(sql, params);
  if (!rows) return tl::unexpected(std::move(rows.error()));
  std::vector<std::vector<std::string>> out;
  for (const MarlRow& row : *rows) {
    std::vector<std::string> values;
    // The caller gives the column count, which must match the query. A value that does not read as
    // a string fails the whole call.
    for (int i = 0; i < columns; ++i) {
      auto value = row.try_get<std::string>(i);
      if (!value) return tl::unexpected(std::move(value.error()));
      values.push_back(std::move(*value));
    }
    out.push_back(std::move(values));
  }
  return out;
}

tl::expected<std::string, Error> text_of(MarlClient& client, const std::string& sql) {
  auto rows = text_rows(client, sql, 1);
  if (!rows) return tl::unexpected(std::move(rows.error()));
  // Zero or several rows give an empty string. For example, kArchiveSchema returns no row when the
  // archive is missing, and the schema is then "".
  if (rows->size() != 1) return std::string();
  return std::move((*rows)[0][0]);
}

// "instance_id integer NOT NULL, metric_dt timestamp without time zone NOT NULL, ..."
std::string describe_columns(const std::vector<std::vector<std::string>>& columns) {
  std::string text;
  for (const auto& column : columns) {
    if (!text.empty()) text += ", ";
    // column[2] is attnotnull as text, so only "true" adds NOT NULL.
    text += column[0] + " " + column[1] + (column[2] == "true" ? " NOT NULL" : "");
  }
  return text;
}

// What the node itself says: its archive's columns and schema and its system identifier.
struct NodeFacts {
  std::vector<std::vector<std::string>> columns;
  std::string schema;
  std::string system_identifier;
};

// In one transaction: the archive and the identity view made when missing (as a pass would
// make the archive), then read. Rolled back unless `keep`.
tl::expected<NodeFacts, Error> node_facts(const config::Config& config, MarlClient& node, bool keep) {
  // The statement is built before BEGIN, so a fields error leaves no transaction open.
  auto create_archive = archive_statement(config.tarn.table.fields);
  if (!create_archive) return tl::unexpected(std::move(create_archive.error()));
  if (auto begun = node.execute("BEGIN"); !begun) return tl::unexpected(std::move(begun.error()));
  // Every step runs inside this lambda, so any failure takes the single ROLLBACK below.
  const auto facts = [&]() -> tl::expected<NodeFacts, Error> {
    auto archive = text_of(node, kArchiveExists);
    if (!archive) return tl::unexpected(std::move(archive.error()));
    // Made inside the transaction: with keep false it is rolled back, so the columns are read as a
    // pass would create them while the node ends unchanged.
    if (*archive != "true") {
      if (auto made = node.execute(*create_archive); !made) return tl::unexpected(std::move(made.error()));
    }
    auto view = text_of(node, kIdentityViewExists);
    if (!view) return tl::unexpected(std::move(view.error()));
    if (*view != "true") {
      if (auto made = node.execute(kMakeIdentityView); !made) return tl::unexpected(std::move(made.error()));
      // Whatever role the coordinator reads the node as: the identifier is no secret, every
      // role may call pg_control_system() itself.
      if (auto granted = node.execute(kGrantIdentityView); !granted) return tl::unexpected(std::move(granted.error()));
    }
    NodeFacts read;
    auto columns = text_rows(node, kArchiveColumns, 3);
    if (!columns) return tl::unexpected(std::move(columns.error()));
    read.columns = std::move(*columns);
    auto schema = text_of(node, kArchiveSchema);
    if (!schema) return tl::unexpected(std::move(schema.error()));
    read.schema = std::move(*schema);
    auto identifier = text_of(node, kSystemIdentifier);
    if (!identifier) return tl::unexpected(std::move(identifier.error()));
    read.system_identifier = std::move(*identifier);
    return read;
  }();
  if (!facts) {
    (void)node.execute("ROLLBACK");
    return facts;
  }
  // keep commits the archive and view that were made. Otherwise everything made here is undone.
  if (auto ended = node.execute(keep ? "COMMIT" : "ROLLBACK"); !ended) return tl::unexpected(std::move(ended.error()));
  return facts;
}

// The coordinator's archive: partitioned by RANGE on instance_id alone, with the node archive's
// columns.
tl::expected<void, Error> check_archive(MarlClient& coordinator, const NodeFacts& node) {
  auto partitioning = text_rows(coordinator, kPartitioning, 3);
  if (!partitioning) return tl::unexpected(std::move(partitioning.error()));
  // No pg_partitioned_table row means either no table or an unpartitioned one, and a second query
  // tells which for the message.
  if (partitioning->empty()) {
    auto exists = text_of(coordinator, kArchiveExists);
    if (!exists) return tl::unexpected(std::move(exists.error()));
    return refuse("metric_archive on the coordinator: expected a table partitioned by RANGE (instance_id), found {}",
                  *exists == "true" ? "a table that is not partitioned" : "no such table");
  }
  const auto& found = (*partitioning)[0];
  // partstrat "r" is range partitioning, partnatts must be 1, and found[2] is empty when the key
  // is an expression (no attribute has attnum 0).
  if (found[0] != "r" || found[1] != "1" || found[2] != "instance_id") {
    return refuse(
        "metric_archive on the coordinator: expected a table partitioned by RANGE (instance_id), found another "
        "partitioning (strategy {}, {} column{}, first {})",
        found[0], found[1], found[1] == "1" ? "" : "s", found[2].empty() ? "an expression" : found[2]);
  }
  auto columns = text_rows(coordinator, kArchiveColumns, 3);
  if (!columns) return tl::unexpected(std::move(columns.error()));
  // Compared row by row in attnum order by name, formatted type and NOT NULL. The same columns in
  // another order are refused.
  if (*columns != node.columns) {
    return refuse("metric_archive on the coordinator: expected this node's columns ({}), found ({})",
                  describe_columns(node.columns), describe_columns(*columns));
  }
  return {};
}

// This node's partition among the coordinator's, and every partition's range.
tl::expected<NodeRange, Error> find_own_partition(MarlClient& coordinator, const std::string& server,
                                                  const NodeFacts& node, std::vector<NodeRange>& nodes,
                                                  bool& async_on_table) {
  auto partitions = text_rows(coordinator, kPartitions, 6);
  if (!partitions) return tl::unexpected(std::move(partitions.error()));
  std::vector<const std::vector<std::string>*> own;
  std::optional<NodeRange> own_range;
  for (const auto& partition : *partitions) {
    // One unparsable bound, even on another node's partition, refuses the whole check.
    auto range = parse_range_bound(partition[2]);
    if (!range) {
      return refuse("partition {} of metric_archive on the coordinator: expected a range of instance_id, found {}",
                    partition[0], range.error());
    }
    // Local partitions have no server, so their own name stands as the owner.
    nodes.push_back(NodeRange{partition[1].empty() ? partition[0] : partition[1], *range});
    // Matched by server name. If several partitions match, own_range holds the last one, but such
    // a result is refused below.
    if (partition[1] == server) {
      own.push_back(&partition);
      own_range = nodes.back();
    }
  }
  // Zero or several matches are refused. For example, two partitions p1 and p2 on the server read
  // "found 2 (p1, p2)".
  if (own.size() != 1) {
    std::string names;
    for (const auto* partition : own) names += (names.empty() ? "" : ", ") + (*partition)[0];
    return refuse(
        "metric_archive on the coordinator: expected exactly one partition that is a foreign table on server {} "
        "(this node), found {}",
        support::quote(server), own.empty() ? std::string("none") : fmt::format("{} ({})", own.size(), names));
  }
  const auto& partition = *own[0];
  // The foreign table must read exactly metric_archive in the node archive's schema.
  if (partition[3] != node.schema || partition[4] != "metric_archive") {
    return refuse(
        "foreign table {} on the coordinator: expected it to read {}.metric_archive on this node, found it reading "
        "{}.{}",
        partition[0], node.schema, partition[3], partition[4]);
  }
  // async_capable can be set on the table or on the server; the later warning needs both to be
  // missing.
  async_on_table = partition[5] == "true";
  return std::move(*own_range);
}

// Both servers agree on who this node is: what the coordinator reads through server's identity
// table is this node's system identifier.
tl::expected<void, Error> check_identity(MarlClient& coordinator, const std::string& server, const NodeFacts& node) {
  // For example, server node1 gives scree_node_identity_node1. The 43-byte limit on server names
  // keeps this within 63 bytes.
  const std::string table = std::string(kIdentityView) + "_" + server;
  // The quoted identifier is passed as a parameter, so to_regclass matches the name exactly, case
  // included.
  auto exists = text_rows(coordinator, "SELECT (to_regclass($1) IS NOT NULL)::text", 1, {quote_identifier(table)});
  if (!exists) return tl::unexpected(std::move(exists.error()));
  if (exists->size() != 1 || (*exists)[0][0] != "true") {
    return refuse(
        "{} on the coordinator: expected a foreign table reading this node's {} through server {} (the coordinator's "
        "set-up script makes it), found none",
        table, kIdentityView, support::quote(server));
  }
  // A failing query here, such as a node the server cannot reach, becomes a refusal that carries
  // the error chain.
  auto identifier = coordinator.query_all("SELECT system_identifier::text FROM " + quote_identifier(table));
  if (!identifier) {
    return refuse(
        "{} on the coordinator: expected this node's system identifier {} through server {}, found the query "
        "failing: {}",
        table, node.system_identifier, support::quote(server), support::error_chain(identifier.error()));
  }
  std::vector<std::string> found;
  for (const MarlRow& row : *identifier) {
    auto value = row.try_get<std::string>(0);
    if (!value) return tl::unexpected(std::move(value.error()));
    found.push_back(std::move(*value));
  }
  // Exactly one row equal to the node's identifier passes. Otherwise every value found is listed,
  // or "no row".
  if (found.size() != 1 || found[0] != node.system_identifier) {
    std::string text;
    for (const std::string& value : found) text += (text.empty() ? "" : ", ") + value;
    return refuse(
        "foreign server {} on the coordinator: expected it to reach this node (system identifier {}), found it "
        "reaching {}",
        support::quote(server), node.system_identifier,
        found.empty() ? std::string("no row") : "system identifier " + text);
  }
  return {};
}

std::string describe_range(const RangeBound& range) {
  // A missing bound reads as MINVALUE or MAXVALUE, as in the partition's own syntax.
  return fmt::format("FROM ({}) TO ({})", range.lower ? support::quote(*range.lower) : "MINVALUE",
                     range.upper ? support::quote(*range.upper) : "MAXVALUE");
}

// Whether the node's server finds `instance` in `range`, compared in the type of instance_id.
tl::expected<bool, Error> in_range(MarlClient& node, const std::string& type, const RangeBound& range,
                                   const std::string& instance) {
  // $1 is the instance, and each bound gets the next number. With both bounds the query reads
  // "SELECT (true AND $1::T >= $2::T AND $1::T < $3::T)::text", so the lower bound is inclusive
  // and the upper exclusive. With no bound at all the result is true.
  std::vector<std::string> params = {instance};
  std::string sql = "SELECT (true";
  if (range.lower) {
    params.push_back(*range.lower);
    // The type is the node's format_type text for instance_id, placed into the SQL as is.
    sql += fmt::format(" AND $1::{} >= ${}::{}", type, params.size(), type);
  }
  if (range.upper) {
    params.push_back(*range.upper);
    sql += fmt::format(" AND $1::{} < ${}::{}", type, params.size(), type);
  }
  sql += ")::text";
  auto row = node.query_one(sql, params);
  if (!row) return tl::unexpected(std::move(row.error()));
  auto value = row->try_get<std::string>(0);
  if (!value) return tl::unexpected(std::move(value.error()));
  return *value == "true";
}

}  // namespace

// Examples: "FOR VALUES FROM ('10') TO ('20')" gives {"10", "20"}, and "FOR VALUES FROM (MINVALUE)
// TO (100)" gives {nullopt, "100"}. Any other form, DEFAULT included, is an error that quotes the
// whole bound.
tl::expected<RangeBound, std::string> parse_range_bound(std::string_view text) {
  const auto not_a_range = [&] { return tl::unexpected(fmt::format("the bound {}", support::quote(text))); };
  constexpr std::string_view kFrom = "FOR VALUES FROM (";
  if (text.substr(0, kFrom.size()) != kFrom) return not_a_range();
  std::string_view rest = text.substr(kFrom.size());
  // One value: MINVALUE, MAXVALUE, a quoted literal ('' inside for a quote) or an unquoted
  // number, up to its closing parenthesis.
  const auto value = [&]() -> tl::expected<std::optional<std::string>, std::string> {
    if (rest.substr(0, 1) == "'") {
      std::string literal;
      size_t i = 1;
      for (;; ++i) {
        // A literal with no closing quote is refused.
        if (i >= rest.size()) return not_a_range();
        if (rest[i] == '\'') {
          // A doubled quote inside the literal stands for one quote: 'it''s' gives it's.
          if (i + 1 < rest.size() && rest[i + 1] == '\'') {
            literal += '\'';
            ++i;
            continue;
          }
          break;
        }
        literal += rest[i];
      }
      rest.remove_prefix(i + 1);
      if (rest.substr(0, 1) != ")") return not_a_range();
      rest.remove_prefix(1);
      return std::optional<std::string>(std::move(literal));
    }
    const size_t close = rest.find(')');
    // A missing ")" or an empty "()" is refused.
    if (close == std::string_view::npos || close == 0) return not_a_range();
    const std::string_view token = rest.substr(0, close);
    rest.remove_prefix(close + 1);
    if (token == "MINVALUE" || token == "MAXVALUE") return std::optional<std::string>();
    // A number: digits, sign, point and exponent; a comma is a bound of several columns.
    for (const char c : token) {
      // Any other character is refused, including the comma of a bound over several columns.
      const bool number = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
      if (!number) return not_a_range();
    }
    return std::optional<std::string>(std::string(token));
  };
  auto lower = value();
  if (!lower) return tl::unexpected(lower.error());
  constexpr std::string_view kTo = " TO (";
  if (rest.substr(0, kTo.size()) != kTo) return not_a_range();
  rest.remove_prefix(kTo.size());
  auto upper = value();
  if (!upper) return tl::unexpected(upper.error());
  // Trailing text after the upper bound's ")" is refused.
  if (!rest.empty()) return not_a_range();
  return RangeBound{std::move(*lower), std::move(*upper)};
}

tl::expected<void, Error> check_coordinator(config::Config& config, MarlClient& node, bool keep_node_objects) {
  // Reset first, so with no coordinator, or after a refusal, config.routing is null.
  config.routing.reset();
  if (!config.coordinator) return {};
  const std::string& server = config.coordinator->server;
  // The node is checked before connecting, so a broken local set-up is reported without touching
  // the coordinator.
  auto facts = node_facts(config, node, keep_node_objects);
  if (!facts) return tl::unexpected(std::move(facts.error()));

  auto coordinator = MarlClient::connect(config.coordinator->connection);
  if (!coordinator) {
    // A login the coordinator refused reads as such (exit 78); one it did not answer is
    // retried by a restart, as for this node's own server.
    return tl::unexpected(Error::db_connect(support::share(support::TextError(
        fmt::format("the coordinator (coordinator.connection): {}", support::error_chain(coordinator.error()))))));
  }
  auto options = text_rows(*coordinator, kServerOptions, 2, {server});
  if (!options) return tl::unexpected(std::move(options.error()));
  // No row means the coordinator has no foreign server of that name.
  if (options->empty()) {
    return refuse("coordinator.server {}: expected a foreign server of that name on the coordinator, found none",
                  support::quote(server));
  }
  if (auto fits = check_archive(*coordinator, *facts); !fits) return fits;
  // Built here but stored in config only at the end, so a refusal below leaves routing null.
  auto routing = std::make_shared<Routing>();
  routing->server = server;
  bool async_on_table = false;
  auto own = find_own_partition(*coordinator, server, *facts, routing->nodes, async_on_table);
  if (!own) return tl::unexpected(std::move(own.error()));
  routing->own = std::move(*own);
  if (auto same = check_identity(*coordinator, server, *facts); !same) return same;
  // The coordinator's archive is partitioned on instance_id and has exactly the node's columns, so
  // the node's archive has this column.
  for (const auto& column : facts->columns) {
    if (column[0] == "instance_id") routing->instance_type = column[1];
  }

  // The warning fires only when neither the server nor this node's foreign table sets
  // async_capable to "true".
  if ((*options)[0][0] != "true" && !async_on_table) {
    support::log::warn(kTarget,
                       "Foreign server {} on the coordinator has no async_capable 'true': queries over all nodes scan "
                       "them one after the other",
                       support::quote(server));
  }
  // An empty value means the server sets no connect_timeout option.
  if ((*options)[0][1].empty()) {
    support::log::warn(kTarget,
                       "Foreign server {} on the coordinator has no connect_timeout: a node that hangs blocks the "
                       "coordinator's queries over it for ever (statement_timeout does not cut a connection attempt)",
                       support::quote(server));
  }
  support::log::info(kTarget, "Coordinator: this node is foreign server {} there and takes the instances {}",
                     support::quote(server), describe_range(routing->own.range));
  config.routing = std::move(routing);
  return {};
}

// Returns nullopt when the instance is in this node's range. Otherwise it returns the message
// saying why the file does not belong here. Failed comparisons are errors.
tl::expected<std::optional<std::string>, Error> refuse_foreign_instance(const Routing& routing, MarlClient& node,
                                                                        const std::string& instance) {
  auto own = in_range(node, routing.instance_type, routing.own.range, instance);
  if (!own) return tl::unexpected(std::move(own.error()));
  if (*own) return std::nullopt;
  // Used when none of the other nodes' ranges holds the instance either.
  std::string owner = "no node's range on the coordinator holds it";
  for (const NodeRange& range : routing.nodes) {
    // Entries on this node's own server were already tested above.
    if (range.owner == routing.server) continue;
    auto theirs = in_range(node, routing.instance_type, range.range, instance);
    if (!theirs) return tl::unexpected(std::move(theirs.error()));
    // The first holding range in partition-name order is the one named.
    if (*theirs) {
      owner = fmt::format("it belongs to node {} ({})", support::quote(range.owner), describe_range(range.range));
      break;
    }
  }
  return fmt::format(
      "instance_id {} lies outside this node's range on the coordinator, {} (foreign server {}): {}; the file "
      "must be loaded on that node",
      support::quote(instance), describe_range(routing.own.range), support::quote(routing.server), owner);
}

}  // namespace scree
