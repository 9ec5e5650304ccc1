// Page checksum throughput: one 8192-byte page at a time, as the table writer stamps them.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "support/checksums/page_checksum.h"

namespace {

void BM_PageChecksum(benchmark::State& state) {
  const size_t pages = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> data(pages * checksums::kBlockSize);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + (i >> 13));
  uint32_t block = 0;
  for (auto _ : state) {
    for (size_t p = 0; p < pages; ++p) {
      benchmark::DoNotOptimize(checksums::page_checksum(data.data() + p * checksums::kBlockSize, block++));
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * pages * checksums::kBlockSize));
}
// 1 page stays in L1; 4096 pages (32 MiB) stream from memory like a writer's fresh pages.
BENCHMARK(BM_PageChecksum)->Arg(1)->Arg(64)->Arg(4096);

}  // namespace
