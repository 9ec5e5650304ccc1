/*
 * Builds the configured column list from the `fields` mapping, one entry at a time in document
 * order. It keeps the names seen so far so that a repeated name is caught at its key. visit_map
 * drives visit_entry over every entry and then takes the columns out with finish.
 */
#include "tarn/src/config/deserialize.h"

#include <fmt/format.h>

#include "tarn/src/format/tuple_header.h"
#include "tarn/src/types/ddl.h"

namespace tarn::config::deserialize {

using support::yaml::Error;

Result<void> MapVisitor::visit_entry(const Node& key, const Node& value) {
  auto name = support::yaml::read_string(key);
  if (!name) return tl::unexpected(name.error());
  // The server refuses a table naming a column twice; the file would fail only at CREATE TABLE.
  if (!names_.insert(*name).second) {
    return tl::unexpected(Error(fmt::format("duplicate field `{}`", *name), key.mark));
  }
  // The count is checked before the new column is added, so the entry refused is the one that
  // would become column MaxHeapAttributeNumber + 1.
  if (columns_.columns.size() == heap::MaxHeapAttributeNumber) {
    return tl::unexpected(Error(fmt::format("column `{}` is one too many: a table holds at most {} columns", *name,
                                            heap::MaxHeapAttributeNumber),
                                key.mark));
  }
  auto text = support::yaml::read_string(value);
  if (!text) return tl::unexpected(text.error());
  auto column = types::ddl::parse_column_type(*text);
  if (!column) return tl::unexpected(Error(column.error().message(), value.mark));
  // The description's third member receives the negation of the parsed nullability.
  columns_.columns.push_back(ColumnDescription{std::move(*name), std::move(column->type), !column->nullable});
  return {};
}

Result<TupleDescription> MapVisitor::visit_map(const Node& node) {
  if (node.kind != Node::Kind::kMapping) return tl::unexpected(support::yaml::invalid_type(node, "a map"));
  MapVisitor visitor;
  for (const auto& [key, value] : node.entries) {
    // The first failing entry stops the walk and its error, with its position, is returned.
    // Columns already read are discarded along with the visitor.
    if (auto visited = visitor.visit_entry(key, value); !visited) return tl::unexpected(visited.error());
  }
  // finish is rvalue-qualified, hence the std::move of the local visitor.
  return std::move(visitor).finish();
}

}  // namespace tarn::config::deserialize
