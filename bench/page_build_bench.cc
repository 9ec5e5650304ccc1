// Building tuples into heap pages: the worker's per-row cost once the fields are parsed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "tarn/src/format/page.h"
#include "tarn/value.h"

namespace {

using tarn::PgObject;
using Kind = tarn::PgType::Kind;

// integer, timestamp, double precision, 20-byte text.
std::vector<std::optional<PgObject>> metric_row() {
  PgObject value = PgObject::with_integer(Kind::kDoublePrecision, 0);
  value.double_precision = 1234.5;
  return {PgObject::with_integer(Kind::kInteger, 42), PgObject::with_integer(Kind::kTimestamp, 757382400000000), value,
          PgObject::with_bytes(Kind::kText, "instance-0001-abcdef")};
}

void BM_AddRowsToPages(benchmark::State& state) {
  auto row = metric_row();
  if (state.range(0) == 1) row[2].reset();  // the same row with a NULL, which needs a bitmap
  const auto columns = static_cast<uint16_t>(row.size());
  tarn::RawPage page;
  int64_t rows = 0;
  int64_t pages = 0;
  for (auto _ : state) {
    auto added = page.try_add_without_ctid(row, columns);
    if (*added == tarn::page::AddStatus::kNoFreeSpace) {
      page = tarn::RawPage();
      ++pages;
      added = page.try_add_without_ctid(row, columns);
    }
    benchmark::DoNotOptimize(added);
    ++rows;
  }
  state.SetItemsProcessed(rows);
  state.counters["pages"] = benchmark::Counter(static_cast<double>(pages));
}
BENCHMARK(BM_AddRowsToPages)->ArgName("with_null")->Arg(0)->Arg(1);

}  // namespace
