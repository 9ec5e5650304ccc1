// Values that leave the main relation: LZ4 compression of large-object pages, TOASTed rows
// through a worker, and gzip-compressed large objects through the large-object writer.
#include <cstdint>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "csv/record.h"
#include "tarn/config.h"
#include "tarn/src/format/compress.h"
#include "tarn/src/pipeline/lob_pages.h"
#include "tarn/src/pipeline/worker.h"
#include "testing/bytes.h"

namespace {

using namespace tarn;

std::string log_text(size_t length, int seed = 0) {
  std::string data;
  for (int i = 0; data.size() < length; ++i) {
    data += "2024-05-01 12:00:" + std::to_string(i % 60) + " host-" + std::to_string((i * 7 + seed) % 13) +
            " metric=" + std::to_string(i * 37 % 1000) + "\n";
  }
  data.resize(length);
  return data;
}

// compress() on one large-object page: text that pays, random bytes that do not.
void BM_CompressPage(benchmark::State& state) {
  const std::string data =
      state.range(0) == 0 ? log_text(pipeline::kLobPageSize) : scree_testing::random_bytes(pipeline::kLobPageSize, 7);
  for (auto _ : state) benchmark::DoNotOptimize(compress(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_CompressPage)->ArgName("random")->Arg(0)->Arg(1);

// A worker handling rows of (integer, timestamp, text of N bytes): from N = 8168 on every row is
// TOASTed into a pointer and 1996-byte chunks. Pages are drained by a thread of their own.
void BM_WorkerRowsWithLargeText(benchmark::State& state) {
  const auto length = static_cast<size_t>(state.range(0));
  auto config = config::parse_config(
      "general: {threads: 1}\n"
      "table:\n  name: t\n  fields:\n    id: integer\n    dt: timestamp\n    body: text\n"
      "output: {oid: 1, toast_oid: 2}\n");
  if (!config) {
    state.SkipWithError("configuration");
    return;
  }
  auto settings = std::make_shared<pipeline::WorkerSettings>();
  settings->columns = config->table.fields;
  settings->lob_map.assign(settings->columns.size(), false);
  settings->toast_oid = config->output.toast_oid;
  auto [record_sender, record_receiver] = sync::bounded<pipeline::RecordBatch>(1);
  auto [main_sender, main_receiver] = sync::bounded<RawPage>(64);
  auto [toast_sender, toast_receiver] = sync::bounded<RawPage>(64);
  auto [lob_sender, lob_receiver] = sync::bounded<RawPage>(64);
  std::thread drain_main([rx = std::move(main_receiver)] {
    while (rx.recv()) {
    }
  });
  std::thread drain_toast([rx = std::move(toast_receiver)] {
    while (rx.recv()) {
    }
  });
  {
    pipeline::PageProducerWorker worker(
        {record_receiver, main_sender, toast_sender, lob_sender},
        {settings, std::make_shared<pipeline::RecordManager>(1, 1), std::make_shared<pipeline::ToastValueIds>(),
         nullptr, std::make_shared<delayed_messages::DelayedMessages>()});
    csv::Record record;
    record.push_field("42", false);
    record.push_field("2024-05-01 12:00:00", false);
    record.push_field(log_text(length), false);
    for (auto _ : state) {
      if (!worker.handle_record(record)) {
        state.SkipWithError("row refused");
        break;
      }
    }
  }
  main_sender.reset();
  toast_sender.reset();
  drain_main.join();
  drain_toast.join();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * length));
}
BENCHMARK(BM_WorkerRowsWithLargeText)->ArgName("text")->Arg(3000)->Arg(8000)->Arg(8200)->Arg(20000)->UseRealTime();

// One large object of 256 KiB written into pages: as it stands, or gzip-compressed (decoded
// and every page LZ4-compressed). Bytes are those of the object as stored.
void BM_LobPageBuilder(benchmark::State& state) {
  const bool gzipped = state.range(0) == 1;
  const std::string object = log_text(256 * 1024);
  types::lob::LobWriteRequest request{gzipped ? scree_testing::gzip(object) : object, 1000, gzipped};
  auto [sender, receiver] = sync::bounded<RawPage>(64);
  std::thread drain([rx = std::move(receiver)] {
    while (rx.recv()) {
    }
  });
  {
    pipeline::LobPageBuilder writer;
    delayed_messages::DelayedMessages messages;
    RawPage page;
    for (auto _ : state) {
      if (!writer.write(request, page, sender, messages)) {
        state.SkipWithError("write failed");
        break;
      }
    }
  }
  sender.reset();
  drain.join();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * object.size()));
}
BENCHMARK(BM_LobPageBuilder)->ArgName("gzip")->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
