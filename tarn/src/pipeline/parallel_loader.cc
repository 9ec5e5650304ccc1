#include "tarn/src/pipeline/parallel_loader.h"

#include <algorithm>
#include <utility>

namespace tarn::pipeline {

using support::share;

struct ParallelDirectLoader::State {
  std::shared_ptr<RecordManager> records;
  sync::Sender<RecordBatch> record_sender;
  // The frame's own ends, held only while the threads are being started.
  sync::Receiver<RecordBatch> record_receiver;
  sync::Sender<RawPage> main_sender, toast_sender, lob_sender;
  sync::Receiver<RawPage> main_receiver, toast_receiver, lob_receiver;

  std::vector<PageProducer> workers;  // in worker-number order
  std::optional<TableWriter> main_writer, toast_writer, lob_writer;

  // Drops every channel end the frame still holds, so that each thread can reach its end.
  void close_channels() {
    record_sender.reset();
    record_receiver.reset();
    main_sender.reset();
    toast_sender.reset();
    lob_sender.reset();
    main_receiver.reset();
    toast_receiver.reset();
    lob_receiver.reset();
  }

  ~State() {
    // A frame dropped without finish(): wind the threads down and wait for them (their
    // results are of no interest any more).
    close_channels();
    for (auto& worker : workers) (void)worker.join();
    for (auto* writer : {&main_writer, &toast_writer, &lob_writer}) {
      if (*writer) (void)(*writer)->join();
    }
  }
};

ParallelDirectLoader::ParallelDirectLoader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ParallelDirectLoader::ParallelDirectLoader(ParallelDirectLoader&&) noexcept = default;
ParallelDirectLoader& ParallelDirectLoader::operator=(ParallelDirectLoader&&) noexcept = default;
ParallelDirectLoader::~ParallelDirectLoader() = default;

RecordManager& ParallelDirectLoader::record_manager() { return *state_->records; }
const sync::Sender<RecordBatch>& ParallelDirectLoader::record_sender() const { return state_->record_sender; }

tl::expected<ParallelDirectLoader, error::Error> ParallelDirectLoader::start(
    const config::Config& config, const LoadTarget& target, TupleDescription columns, LobMap lob_map,
    std::shared_ptr<types::lob::SharedFreeOids> free_oids, std::shared_ptr<delayed_messages::DelayedMessages> messages,
    std::optional<KeyBounds> key_bounds) {
  auto state = std::make_unique<State>();
  const auto& general = config.general;
  const auto& output = config.output;

  // Batches in flight at most: one being filled, `threads` in the record channel and one in
  // each worker. The pool keeps the storage of as many free buffers as they can hold, and no
  // more; only as many gain storage as are ever in flight at once, which the batches' byte
  // bound keeps small for wide rows.
  const uint64_t batches = 2 * std::min<uint64_t>(general.threads, 1 << 20) + 1;
  state->records =
      std::make_shared<RecordManager>(general.chunk_size, batches * RecordBatch::max_chunks(general.chunk_size));
  std::tie(state->main_sender, state->main_receiver) = sync::bounded<RawPage>(kMainPageChannelCapacity);
  std::tie(state->toast_sender, state->toast_receiver) = sync::bounded<RawPage>(kToastPageChannelCapacity);
  std::tie(state->lob_sender, state->lob_receiver) = sync::bounded<RawPage>(kLobPageChannelCapacity);
  std::tie(state->record_sender, state->record_receiver) = sync::bounded<RecordBatch>(general.threads);

  auto settings = std::make_shared<WorkerSettings>();
  settings->columns = std::move(columns);
  settings->lob_map = std::move(lob_map);
  settings->toast_oid = target.toast_relation;
  settings->toast_min_chunk = output.toast_min_chunk;
  settings->lob_bytes_limit = output.lob_bytes_limit;
  settings->key_bounds = std::move(key_bounds);
  const WorkerShared shared{std::move(settings), state->records, std::make_shared<ToastValueIds>(),
                            std::move(free_oids), std::move(messages)};

  // On any failure below, `state` is dropped: its destructor closes the channels and joins the
  // threads already started.
  state->workers.reserve(std::min<uint64_t>(general.threads, 1024));
  for (uint64_t n = 1; n <= general.threads; ++n) {
    auto worker = PageProducer::spawn(
        n, WorkerChannels{state->record_receiver, state->main_sender, state->toast_sender, state->lob_sender}, shared);
    if (!worker) return tl::unexpected(std::move(worker.error()));
    state->workers.push_back(std::move(*worker));
  }
  state->record_receiver.reset();

  // The table and its TOAST relation get their maps; the large-object relation is the
  // database's own, whose maps the loader does not write.
  const WriterOptions table_options{.page_maps = true, .sync = target.sync};
  const WriterOptions lob_options{.page_maps = false, .sync = target.sync};
  auto main_writer = TableWriter::create(std::move(state->main_receiver), output.segment_size, target.relation,
                                         target.directory, general.checksum, table_options);
  if (!main_writer) return tl::unexpected(std::move(main_writer.error()));
  state->main_writer = std::move(*main_writer);
  // Without a relation for it, a page channel has no receiver at all, so that a worker's first
  // page for it fails with PassRawPage instead of piling up.
  if (target.toast_relation) {
    auto writer = TableWriter::create(std::move(state->toast_receiver), output.segment_size, *target.toast_relation,
                                      target.directory, general.checksum, table_options);
    if (!writer) return tl::unexpected(std::move(writer.error()));
    state->toast_writer = std::move(*writer);
  }
  state->toast_receiver.reset();
  if (target.lob_relation) {
    auto writer = TableWriter::create(std::move(state->lob_receiver), output.segment_size, *target.lob_relation,
                                      target.directory, general.checksum, lob_options);
    if (!writer) return tl::unexpected(std::move(writer.error()));
    state->lob_writer = std::move(*writer);
  }
  state->lob_receiver.reset();

  state->main_sender.reset();
  state->toast_sender.reset();
  state->lob_sender.reset();
  return ParallelDirectLoader(std::move(state));
}

tl::expected<void, tarn::error::Error> ParallelDirectLoader::finish(
    std::optional<error::GenericError> reading_error) && {
  std::unique_ptr<State> state = std::move(state_);
  state->close_channels();

  // Only the first failing worker, in worker-number order, is reported. The later ones are
  // still joined (they end on their own once the record channel is drained), so that no
  // thread of this load outlives it.
  error::CombinedError threads;
  bool worker_failed = false;
  for (auto& worker : state->workers) {
    ThreadResult result = worker.join();
    if (!result && !worker_failed) {
      worker_failed = true;
      threads.maybe_add(error::GenericError(*result.error()));
    }
  }
  state->workers.clear();
  for (auto* writer : {&state->main_writer, &state->toast_writer, &state->lob_writer}) {
    if (!*writer) continue;
    ThreadResult result = (*writer)->join();
    writer->reset();
    if (!result) threads.maybe_add(error::GenericError(*result.error()));
  }

  error::CombinedError errors = error::combine_load_errors(std::move(reading_error), threads);
  if (errors.empty()) return {};
  return tl::unexpected(tarn::error::Error::direct_loader(share(std::move(errors))));
}

}  // namespace tarn::pipeline
