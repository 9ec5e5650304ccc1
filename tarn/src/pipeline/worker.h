// Page producer workers: CSV records in, full heap pages out.
//
// Each of a load's workers takes batches of record chunks from the shared record channel (each
// batch goes to exactly one worker), turns every record into a row of values, packs the row into its
// current page of the main relation and sends every full page to that relation's writer:
//
//   record channel --> parse fields --> [large objects] --> size limit --> place the row
//                                                                            |      |
//                                             main page channel <-- full page   [TOAST]
//
// Workers number nothing: block numbers and item pointers are the writer's business, so the
// pages of several workers may interleave in any order. Within one worker, its pages of one
// relation arrive in the order it filled them.
//
// Besides the channels, workers share only lock-protected state: the TOAST value-id counter,
// the free large-object OID pool and the delayed-message list. No lock is held across a send.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "csv/record.h"
#include "support/sync/mutex.h"
#include "tarn/columns.h"
#include "tarn/delayed_messages.h"
#include "tarn/key.h"
#include "tarn/src/format/page.h"
#include "tarn/src/format/row_layout.h"
#include "tarn/src/pipeline/channel.h"
#include "tarn/src/pipeline/error.h"
#include "tarn/src/pipeline/lob_pages.h"
#include "tarn/src/pipeline/record_manager.h"
#include "tarn/src/pipeline/thread.h"
#include "tarn/src/pipeline/toast_chunks.h"
#include "tarn/src/types/field_parser.h"
#include "tarn/src/types/lob.h"
#include "tarn/value.h"

namespace tarn::pipeline {

// The limit of a row's values: 1 GiB. A row with a value that reaches it is skipped with a
// delayed message.
inline constexpr uint64_t kMaxFieldSize = uint64_t{1} << 30;

// Whether a value of `size` bytes (its uncompressed_size: the datum, varlena header included)
// is too large to load. The server's datums end one byte short of 1 GiB (MaxAllocSize =
// 2^30 - 1, also the largest varlena length): a value of exactly 1 GiB would be TOASTed and
// loaded, but every read of it would fail with "invalid memory alloc request size
// 1073741824", and amcheck reports its pointer as corrupt. So exactly 1 GiB is refused too.
constexpr bool exceeds_field_limit(uint64_t size) { return size >= kMaxFieldSize; }

// The TOAST value ids of one load. A row reserves the ids of all its TOASTed values at once,
// so ids are unique across workers.
class ToastValueIds {
 public:
  // The first of `count` consecutive fresh ids.
  uint32_t reserve(uint32_t count) {
    support::sync::MutexLock lock(mutex_);
    const uint32_t first = next_;
    next_ += count;
    return first;
  }

 private:
  support::sync::Mutex mutex_;
  uint32_t next_ GUARDED_BY(mutex_) = 0;
};

// What every worker of a load is told (read-only while the load runs).
struct WorkerSettings {
  TupleDescription columns;  // as configured: the types the fields are parsed with
  LobMap lob_map;            // per column: stored as a large object
  std::optional<uint32_t> toast_oid;
  uint64_t toast_min_chunk = 128;
  std::optional<uint64_t> lob_bytes_limit;
  // Every row's key must lie within these (the table's CHECK constraint is built from them).
  std::optional<KeyBounds> key_bounds;
};

// The state the workers of a load share.
struct WorkerShared {
  std::shared_ptr<const WorkerSettings> settings;
  std::shared_ptr<RecordManager> records;
  std::shared_ptr<ToastValueIds> toast_ids;
  std::shared_ptr<types::lob::SharedFreeOids> free_oids;  // null: no pool configured
  std::shared_ptr<delayed_messages::DelayedMessages> messages;
};

// One worker's own ends of the load's channels.
struct WorkerChannels {
  sync::Receiver<RecordBatch> records;
  sync::Sender<RawPage> main;
  sync::Sender<RawPage> toast;
  sync::Sender<RawPage> lob;
};

// The state of one worker, owned by its thread.
class PageProducerWorker {
 public:
  PageProducerWorker(WorkerChannels channels, WorkerShared shared);

  // The worker loop: handles batches of chunks until the record channel ends, then sends its last
  // non-empty pages. Ends at the first error; the pages it holds are then dropped unsent.
  tl::expected<void, error::Error> run();

  // The records of `range` of `file`, read and cut again, each placed as by handle_record.
  tl::expected<void, error::Error> handle_range(const InputFile& file, const FileRange& range);
  // One record, placed into the current pages (exposed for tests).
  tl::expected<void, error::Error> handle_record(csv::RecordView record);
  // Sends the current pages that hold at least one tuple: main, TOAST, large object.
  tl::expected<void, error::Error> send_last_pages();

 private:
  // Parses the record's fields into values_.
  tl::expected<void, error::Error> parse_record(csv::RecordView record);
  // Refuses a row whose key lies outside settings_.key_bounds.
  tl::expected<void, error::Error> check_key(csv::RecordView record) const;
  // Replaces the large-object columns' values by OIDs and writes the objects.
  tl::expected<void, error::Error> write_large_objects();
  // The first value that exceeds_field_limit(), reported as a delayed message. True: skip the
  // row.
  bool skip_oversized_row();
  tl::expected<void, error::Error> place_row(csv::RecordView record);
  tl::expected<void, error::Error> place_toasted_row(csv::RecordView record);

  WorkerChannels channels_;
  WorkerShared shared_;
  const WorkerSettings& settings_;
  TupleDescription main_columns_;  // large-object columns as oid
  RowLayout main_layout_;          // of main_columns_
  // One per column of settings_.columns, in column order.
  std::vector<parsable_primitive::FieldParser> parsers_;
  std::vector<csv::Record::Field> spans_;  // the fields of the record at hand, when kept as text
  RangeSpace range_space_;                 // for the ranges read again
  uint16_t attribute_count_;
  bool has_lob_columns_;
  // Set by parse_record when a value of the record might exceed the field limit, so that the
  // common record is not looked at twice.
  bool maybe_oversized_ = false;
  // One value per column, reused for every record: parsing into it keeps the storage of
  // byte-string and numeric values.
  std::vector<std::optional<PgObject>> values_;
  RawPage main_page_;
  RawPage toast_page_;
  RawPage lob_page_;
  ToastChunkBuilder toast_chunks_;
  LobPageBuilder lob_pages_;
  std::string toast_scratch_;  // the data of a TOASTed numeric value
};

// The handle of one worker thread.
class PageProducer {
 public:
  // Starts worker `number` (1, 2, ...) on a thread named "worker_<number>". SpawnThread when
  // the thread cannot start.
  static tl::expected<PageProducer, error::Error> spawn(uint64_t number, WorkerChannels channels, WorkerShared shared);

  PageProducer(PageProducer&&) noexcept = default;
  PageProducer& operator=(PageProducer&&) noexcept = default;

  // Waits for the thread: success, or the error that ended the worker.
  ThreadResult join() { return thread_.join(); }

 private:
  explicit PageProducer(NamedThread thread) : thread_(std::move(thread)) {}
  NamedThread thread_;
};

// The channel refusals, as the workers and the reading loop report them.
inline constexpr const char* kPageChannelClosed = "sending on a closed channel";
inline constexpr const char* kRecordChannelDisconnected = "sending on a disconnected channel";

// The record's field texts, for the errors that show it.
error::RecordData record_data(csv::RecordView record);

// Sends `page` over `channel` and starts a new one in its place. PassRawPage when the channel's
// writer is gone.
tl::expected<void, error::Error> send_page(RawPage& page, const sync::Sender<RawPage>& channel);

}  // namespace tarn::pipeline
