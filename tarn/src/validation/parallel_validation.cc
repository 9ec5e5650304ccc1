#include "tarn/src/validation/parallel_validation.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "support/sync/mutex.h"
#include "tarn/src/pipeline/channel.h"
#include "tarn/src/pipeline/record_manager.h"
#include "tarn/src/pipeline/thread.h"

namespace tarn::validation {
namespace {

using pipeline::RecordChunk;
using pipeline::RecordManager;

// A fault's record text and its place in a chunk: it belongs to the record at index `at`
// (a reader fault: it occurred before that record was read; `at` is the chunk's size for one
// after its last record). Within one place the reader's faults come first.
struct PlacedFault {
  size_t at = 0;
  std::string text;
};

// The faults of one chunk: all counted, the texts of the first `limit` kept.
class ChunkFaults {
 public:
  explicit ChunkFaults(uint64_t limit) : limit_(limit) {}

  // A fault that is a failure to read the input (input_failure_of, after `line`) is noted too.
  void add(size_t at, const support::ErrorBase& error, const std::string& context, uint64_t line = 0) {
    if (auto failure = input_failure_of(error, line)) note_input_failure(std::move(*failure));
    if (++count_ <= limit_) kept_.push_back({at, support::error_chain(error, context)});
  }
  void add(PlacedFault fault) {
    if (++count_ <= limit_) kept_.push_back(std::move(fault));
  }
  void count_unkept(uint64_t faults) { count_ += faults; }
  void note_input_failure(::csv::Error failure) {
    if (!input_failure_) input_failure_ = std::move(failure);
  }

  uint64_t count() const { return count_; }
  const std::vector<PlacedFault>& kept() const { return kept_; }
  const std::optional<::csv::Error>& input_failure() const { return input_failure_; }

 private:
  uint64_t limit_;
  uint64_t count_ = 0;
  std::vector<PlacedFault> kept_;
  std::optional<::csv::Error> input_failure_;  // the first of the faults that was one
};

// A chunk as the reading thread hands it over: its place in the file, its records, and the
// reader's faults among them. For a file that can be read again, a range of the file instead of
// the records (pipeline/input_file.h); a record the reader refused lies between two ranges.
struct Batch {
  uint64_t seq = 0;
  RecordChunk chunk;
  ChunkFaults reader_faults;
  std::shared_ptr<const pipeline::InputFile> file;
  pipeline::FileRange range;
};

// A worker's own space: parsed values, the spans of a record kept as text, ranges read again.
struct WorkerSpace {
  std::vector<std::optional<PgObject>> values;
  std::vector<::csv::Record::Field> spans;
  pipeline::RangeSpace range;
};

// A record with a key, as a chunk's result names it.
struct KeyRecord {
  size_t at = 0;  // index in its chunk
  uint64_t line = 0;
  std::string instance_text;
};

// What the workers found in one chunk.
struct ChunkResult {
  uint64_t seq = 0;
  ChunkFaults faults{0};
  std::optional<PgObject> first_instance;  // of the chunk's first record with a key
  KeyRecord first;
  int64_t min_time = 0;
  int64_t max_time = 0;
  std::optional<KeyRecord> other;  // the first record whose instance differs from first_instance
};

// What the reading thread and the workers share; everything outside the lock is set before
// the threads start and only read afterwards.
struct Pass {
  const std::vector<ColumnDescription>& columns;
  const std::vector<parsable_primitive::FieldParser> parsers;  // of `columns`
  const std::optional<KeyColumns> key;
  const std::string context;  // the FaultLog's, for the texts the threads format
  const uint64_t limit;
  RecordManager pool;
};

// Folds the chunks' results into the file's in file order.
class Merger {
 public:
  Merger(FaultLog& faults, std::optional<KeyColumns> key) : faults_(&faults), key_columns_(key) {}

  // Takes a chunk's result and folds every result that is now next in file order.
  void add(ChunkResult result) EXCLUDES(mutex_) {
    support::sync::MutexLock lock(mutex_);
    waiting_.emplace(result.seq, std::move(result));
    for (auto next = waiting_.find(next_seq_); next != waiting_.end(); next = waiting_.find(next_seq_)) {
      fold(next->second);
      waiting_.erase(next);
      ++next_seq_;
    }
  }

  // A thread could not go on (an allocation failed): the pass is abandoned.
  void fail() EXCLUDES(mutex_) {
    support::sync::MutexLock lock(mutex_);
    failed_ = true;
  }
  bool failed() EXCLUDES(mutex_) {
    support::sync::MutexLock lock(mutex_);
    return failed_;
  }

  // The file's key. REQUIRES: every thread has ended.
  CheckedRecords result(uint64_t records) EXCLUDES(mutex_) {
    support::sync::MutexLock lock(mutex_);
    return CheckedRecords{records, key_, instance_text_};
  }

 private:
  void fold(const ChunkResult& chunk) REQUIRES(mutex_) {
    // The first record of another instance than the file's first, if it lies in this chunk
    // and none was found before.
    const KeyRecord* mismatch = nullptr;
    if (chunk.first_instance) {
      if (!key_) {
        key_ = KeyBounds{*key_columns_, *chunk.first_instance, chunk.min_time, chunk.max_time, 0};
        instance_text_ = chunk.first.instance_text;
        if (chunk.other) mismatch = &*chunk.other;
      } else {
        key_->min_time = std::min(key_->min_time, chunk.min_time);
        key_->max_time = std::max(key_->max_time, chunk.max_time);
        if (!mismatch_found_) {
          // Equality of key values is an equivalence: when the chunk's first instance is the
          // file's, its first other one is the file's first other one too.
          if (!same_key_value(chunk.first_instance, key_->instance)) {
            mismatch = &chunk.first;
          } else if (chunk.other) {
            mismatch = &*chunk.other;
          }
        }
      }
    }
    if (mismatch_found_) mismatch = nullptr;
    // The mismatch fault follows the faults of its own record (the one thread's pass finds it
    // after that record's fields).
    bool placed = mismatch == nullptr;
    for (const PlacedFault& fault : chunk.faults.kept()) {
      if (!placed && fault.at > mismatch->at) {
        add_mismatch(*mismatch);
        placed = true;
      }
      faults_->add_text(fault.text);
    }
    if (!placed) add_mismatch(*mismatch);
    // Faults past the chunk's kept texts lie past the log's limit whatever came before.
    faults_->count_unlogged(chunk.faults.count() - chunk.faults.kept().size());
    if (chunk.faults.input_failure()) faults_->note_input_failure(*chunk.faults.input_failure());
  }

  void add_mismatch(const KeyRecord& record) REQUIRES(mutex_) {
    mismatch_found_ = true;
    faults_->add(instance_mismatch_fault(record.line, record.instance_text, instance_text_));
  }

  support::sync::Mutex mutex_;
  FaultLog* const faults_ PT_GUARDED_BY(mutex_);
  const std::optional<KeyColumns> key_columns_;
  std::map<uint64_t, ChunkResult> waiting_ GUARDED_BY(mutex_);  // results ahead of next_seq_
  uint64_t next_seq_ GUARDED_BY(mutex_) = 0;
  std::optional<KeyBounds> key_ GUARDED_BY(mutex_);
  std::string instance_text_ GUARDED_BY(mutex_);
  bool mismatch_found_ GUARDED_BY(mutex_) = false;
  bool failed_ GUARDED_BY(mutex_) = false;
};

// Checks every record of the batch in the worker's space.
ChunkResult check_batch(const Batch& batch, const Pass& pass, WorkerSpace& space) {
  std::vector<std::optional<PgObject>>& values = space.values;
  ChunkResult result;
  result.seq = batch.seq;
  result.faults = ChunkFaults(pass.limit);
  const std::vector<PlacedFault>& reader_faults = batch.reader_faults.kept();
  size_t next_reader_fault = 0;
  auto reader_faults_up_to = [&](size_t at) {
    for (; next_reader_fault < reader_faults.size() && reader_faults[next_reader_fault].at <= at; ++next_reader_fault) {
      result.faults.add(reader_faults[next_reader_fault]);
    }
  };
  const auto check = [&](size_t i, ::csv::RecordView record) {
    reader_faults_up_to(i);
    auto fault = [&](const support::ErrorBase& error) { result.faults.add(i, error, pass.context); };
    if (!check_fields(record, pass.parsers, pass.key, values, fault)) return;
    if (!check_key_present(record, values, *pass.key, fault)) return;
    const int64_t time = values[pass.key->time]->integer;
    if (!result.first_instance) {
      result.first_instance = values[pass.key->instance];
      result.first = {i, record.line(), std::string(record.field(pass.key->instance))};
      result.min_time = result.max_time = time;
      return;
    }
    result.min_time = std::min(result.min_time, time);
    result.max_time = std::max(result.max_time, time);
    if (!result.other && !same_key_value(values[pass.key->instance], result.first_instance)) [[unlikely]] {
      result.other = KeyRecord{i, record.line(), std::string(record.field(pass.key->instance))};
    }
  };
  size_t records = 0;
  if (batch.file) {
    const pipeline::RangeCut cut = pipeline::cut_again(*batch.file, batch.range, space.range, "the validation pass",
                                                       [&](::csv::RecordView record) {
                                                         check(records++, record);
                                                         return true;
                                                       });
    if (cut.error) {
      reader_faults_up_to(records);
      result.faults.add(records, *cut.error, pass.context, batch.range.line);
    }
  } else {
    for (; records < batch.chunk.size(); ++records) check(records, batch.chunk.record(records, space.spans));
  }
  reader_faults_up_to(records);
  // The reader's faults past its kept texts come after all of these.
  result.faults.count_unkept(batch.reader_faults.count() - reader_faults.size());
  if (batch.reader_faults.input_failure()) result.faults.note_input_failure(*batch.reader_faults.input_failure());
  return result;
}

pipeline::ThreadResult check_batches(const sync::Receiver<Batch>& batches, Pass& pass, Merger& merger) {
  try {
    WorkerSpace space;
    space.values.resize(pass.columns.size());
    while (std::optional<Batch> batch = batches.recv()) {
      ChunkResult result = check_batch(*batch, pass, space);
      if (!batch->file) pass.pool.push(std::move(batch->chunk));
      merger.add(std::move(result));
    }
  } catch (const std::bad_alloc&) {
    merger.fail();
  }
  return {};
}

// A chunk is handed over once its records hold this much field text, before it is full: wide
// rows then travel a few at a time, so that the chunks in flight stay small whatever the row
// width, while narrow rows fill whole chunks.
constexpr size_t kChunkTextBytes = 64 * 1024;

// Reads the records into batches and sends them; returns the number of records read. Stops
// early when the workers are gone or the pass failed.
uint64_t read_batches(::csv::Reader& reader, Pass& pass, const sync::Sender<Batch>& sender, Merger& merger) {
  uint64_t records = 0;
  uint64_t seq = 0;
  std::optional<Batch> batch;
  auto send = [&] {
    const bool sent = sender.send(std::move(*batch));
    batch.reset();
    return sent && !merger.failed();
  };
  for (;;) {
    if (!batch) batch.emplace(Batch{seq++, pass.pool.pop(), ChunkFaults(pass.limit), nullptr, {}});
    // The reader fills the chunk in place: no record is copied.
    auto got = batch->chunk.read(reader);
    if (!got) {
      batch->reader_faults.add(batch->chunk.size(), got.error(), pass.context);
      // An input failure is reported again on every call: the pass ends with it.
      if (!got.error().resumable()) break;
      continue;
    }
    if (!*got) break;
    ++records;
    if ((batch->chunk.full() || batch->chunk.text_size() >= kChunkTextBytes) && !send()) return records;
  }
  if (batch && (!batch->chunk.empty() || batch->reader_faults.count() != 0)) send();
  return records;
}

// read_batches for a file that can be read again: the records are cut here (the reader's
// faults and the digest's bytes are this thread's) but handed over as ranges of the file, each
// ending before a record the reader refused.
uint64_t read_ranges(::csv::Reader& reader, Pass& pass, const sync::Sender<Batch>& sender, Merger& merger,
                     const std::shared_ptr<const pipeline::InputFile>& file) {
  uint64_t records = 0;
  uint64_t seq = 0;
  std::optional<Batch> batch;
  // A new batch whose range begins where the reader is.
  const auto begin = [&] {
    batch.emplace(Batch{seq++,
                        RecordChunk(0),
                        ChunkFaults(pass.limit),
                        file,
                        {reader.position(), reader.position(), reader.current_line(), 0}});
  };
  const auto send = [&] {
    const bool sent = sender.send(std::move(*batch));
    batch.reset();
    return sent && !merger.failed();
  };
  ::csv::Record record;
  begin();
  if (auto header = reader.read_header(); !header) {
    batch->reader_faults.add(0, header.error(), pass.context);
    if (!header.error().resumable()) {
      send();
      return 0;
    }
  }
  batch->range.begin = batch->range.end = reader.position();
  batch->range.line = reader.current_line();
  const auto full = [&] {
    return batch->range.records >= pipeline::RecordBatch::kBatchRecords ||
           batch->range.end - batch->range.begin >= pipeline::RecordBatch::kBatchBytes;
  };
  for (;;) {
    // Plain records in bulk, up to the range's limits; skip_record takes any other record and
    // the end of the input.
    if (const size_t plain = reader.skip_plain_records(pipeline::RecordBatch::kBatchRecords - batch->range.records,
                                                       batch->range.begin + pipeline::RecordBatch::kBatchBytes);
        plain != 0) {
      records += plain;
      batch->range.records += plain;
      batch->range.end = reader.position();
      if (full()) {
        if (!send()) return records;
        begin();
      }
      continue;
    }
    auto got = reader.skip_record(record);
    if (!got) {
      batch->reader_faults.add(batch->range.records, got.error(), pass.context);
      // An input failure is reported again on every call: the pass ends with it.
      if (!got.error().resumable()) break;
      // The refused record stays out of every range: the next one begins after it.
      if (batch->range.records == 0) {
        batch->range.begin = batch->range.end = reader.position();
        batch->range.line = reader.current_line();
      } else {
        if (!send()) return records;
        begin();
      }
      continue;
    }
    if (!*got) break;
    ++records;
    batch->range.end = reader.position();
    ++batch->range.records;
    if (full()) {
      if (!send()) return records;
      begin();
    }
  }
  if (batch && (batch->range.records != 0 || batch->reader_faults.count() != 0)) send();
  return records;
}

// Feeds the reader's input to another observer on a thread of its own: the reading thread only
// copies each block it reads into a free buffer and hands it over. Hashing the file on the
// reading thread cost it a quarter of its time, and the reading thread is the one every worker
// waits for.
class HandOverObserver final : public ::csv::Reader::InputObserver {
 public:
  static constexpr size_t kBuffers = 4;  // in rotation between the two threads

  HandOverObserver(sync::Sender<std::string> full, sync::Receiver<std::string> free)
      : full_(std::move(full)), free_(std::move(free)) {}

  void consume(std::string_view bytes) override {
    std::optional<std::string> buffer = free_.recv();
    if (!buffer) {
      failed_ = true;  // the feeding thread is gone: the observer misses these bytes
      return;
    }
    buffer->assign(bytes);
    if (!full_.send(std::move(*buffer))) failed_ = true;
  }

  // Ends the hand-over; the feeding thread ends once it has fed every block handed over.
  void close() {
    full_.reset();
    free_.reset();
  }
  // Whether a block could not be handed over.
  bool failed() const { return failed_; }

 private:
  sync::Sender<std::string> full_;
  sync::Receiver<std::string> free_;
  bool failed_ = false;
};

pipeline::ThreadResult feed_observer(const sync::Receiver<std::string>& full, const sync::Sender<std::string>& free,
                                     ::csv::Reader::InputObserver& observer) {
  while (std::optional<std::string> buffer = full.recv()) {
    observer.consume(*buffer);
    // Refused once the reading thread has closed its end: nothing more will come to reuse it.
    (void)free.send(std::move(*buffer));
  }
  return {};
}

}  // namespace

tl::expected<CheckedRecords, support::SystemError> check_records_in_parallel(
    ::csv::Reader& reader, const std::vector<ColumnDescription>& columns, std::optional<KeyColumns> key,
    FaultLog& faults, size_t workers, size_t chunk_size, ::csv::Reader::InputObserver* observer,
    std::shared_ptr<const pipeline::InputFile> file) {
  // Enough chunks queued that a worker finding the channel empty is rare, few enough that the
  // memory stays that of a handful of chunks per worker. In flight at once: the queued ones,
  // one per worker and the one being filled; the pool keeps the storage of as many.
  const size_t capacity = 4 * workers;
  Pass pass{columns,          field_parsers(columns), key,
            faults.context(), faults.limit(),         RecordManager(chunk_size, capacity + workers + 1)};
  Merger merger(faults, key);
  // Declared before the channels: on every way out their ends go first, so that the threads
  // see their end, and then the threads are joined.
  std::vector<pipeline::NamedThread> threads;
  auto [sender, receiver] = sync::bounded<Batch>(capacity);
  threads.reserve(workers + 1);
  for (size_t n = 0; n < workers; ++n) {
    auto thread = pipeline::NamedThread::spawn(fmt::format("validator_{}", n), [&pass, &merger, batches = receiver] {
      return check_batches(batches, pass, merger);
    });
    if (!thread) {
      sender.reset();
      return tl::unexpected(std::move(thread.error()));
    }
    threads.push_back(std::move(*thread));
  }
  receiver.reset();
  std::optional<HandOverObserver> hand_over;
  if (observer != nullptr) {
    auto [full_sender, full_receiver] = sync::bounded<std::string>(HandOverObserver::kBuffers);
    auto [free_sender, free_receiver] = sync::bounded<std::string>(HandOverObserver::kBuffers);
    for (size_t i = 0; i < HandOverObserver::kBuffers; ++i) (void)free_sender.send(std::string());
    auto thread = pipeline::NamedThread::spawn(
        "validator_input", [observer, full = std::move(full_receiver), free = std::move(free_sender)] {
          return feed_observer(full, free, *observer);
        });
    if (!thread) {
      sender.reset();
      return tl::unexpected(std::move(thread.error()));
    }
    threads.push_back(std::move(*thread));
    reader.observe_input(&hand_over.emplace(std::move(full_sender), std::move(free_receiver)));
  }
  const uint64_t records =
      file ? read_ranges(reader, pass, sender, merger, file) : read_batches(reader, pass, sender, merger);
  reader.observe_input(nullptr);
  sender.reset();
  if (hand_over) hand_over->close();
  // The threads' bodies catch what they can meet (an allocation failure); an abnormal end, or
  // input the observer missed, fails the pass the same way.
  bool failed = hand_over && hand_over->failed();
  for (auto& thread : threads) failed |= !thread.join();
  if (failed || merger.failed()) throw std::bad_alloc();
  return merger.result(records);
}

}  // namespace tarn::validation
