// Record chunks and the pool of their buffers.
//
// The records of a load travel from the reading loop to the workers in chunks, and the chunk
// buffers travel in a loop:
//
//   RecordManager::pop() --> reading loop fills --> record channel --> worker empties
//          ^                                                                |
//          +------------------------- RecordManager::push() <---------------+
//
// A chunk holds its records one after the other in one csv::Record (one text buffer and one
// field array) and keeps that storage when it is emptied, so once the buffers have met records
// of the file's usual size, reading into them and handing them round allocates nothing. One
// run of memory per chunk, filled front to back, is also what the worker's core can take over
// cheaply: a csv::Record per slot spread each record over three places in the heap, and the
// reading thread spent about half its time waiting for those lines to come back from the
// core that had read them last.
//
// What the pool holds on to is bounded, so that a load's memory follows the chunks in flight
// (chunk_size, the thread count, the row width) and never the size of the file:
//   * pop() hands out a buffer that kept its storage whenever one is free, so only as many
//     buffers gain storage as are ever in flight at once;
//   * push() keeps the storage of at most `kept_buffers` free buffers; a buffer given back
//     beyond that is stripped of it;
//   * a buffer that held a record of more than kSlotStorageLimit bytes of text (one outsized
//     record) gives its storage back when it returns.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include <tl/expected.hpp>

#include <concurrentqueue/concurrentqueue.h>

#include "csv/reader.h"
#include "csv/record.h"
#include "tarn/src/pipeline/input_file.h"

namespace tarn::pipeline {

// A buffer of at most capacity() records, in input order. Its record index is made when the
// buffer is made, so filling it never grows that. Move-only; belongs to one thread at a time.
class RecordChunk {
 public:
  explicit RecordChunk(size_t capacity) : capacity_(capacity) { starts_.reserve(capacity); }
  RecordChunk(RecordChunk&&) noexcept = default;
  RecordChunk& operator=(RecordChunk&&) noexcept = default;
  RecordChunk(const RecordChunk&) = delete;
  RecordChunk& operator=(const RecordChunk&) = delete;

  size_t size() const { return starts_.size(); }
  size_t capacity() const { return capacity_; }
  bool empty() const { return starts_.empty(); }
  bool full() const { return starts_.size() == capacity_; }

  // Reads the next record of `reader` into the chunk (csv::Reader::read_record's results); on
  // false or an error the chunk is unchanged. REQUIRES: !full().
  tl::expected<bool, csv::Error> read(csv::Reader& reader);
  // Appends a copy of `record`. REQUIRES: !full().
  void push_back(csv::RecordView record);
  // Makes `record` (a single record) the chunk's one record by taking its storage; `record` is
  // left empty. REQUIRES: empty().
  void take(csv::Record& record);

  // Record i. A record of unquoted fields read from a reader is kept as its text alone and cut
  // into `spans` here, on the thread that uses it; the view is valid while the chunk and
  // `spans` are unchanged. REQUIRES: i < size().
  csv::RecordView record(size_t i, std::vector<csv::Record::Field>& spans) const {
    const Start& start = starts_[i];
    if (start.text_only) {
      const size_t end = i + 1 < starts_.size() ? starts_[i + 1].text : records_.text_size();
      return csv::RecordView::of_unquoted(records_.text(start.text, end), delimiter_, start.line, spans);
    }
    const size_t end = i + 1 < starts_.size() ? starts_[i + 1].field : records_.size();
    return records_.view(start.field, end - start.field, start.line);
  }

  // Bytes of text of the records (csv::Record::text_size), and their fields.
  size_t text_size() const { return records_.text_size(); }
  size_t field_count() const { return records_.size(); }
  // Room that the first record read into an empty buffer makes for all of them: `text` bytes
  // of text and `fields` fields.
  void expect(size_t text, size_t fields) {
    expected_text_ = text;
    expected_fields_ = fields;
  }

  // Releases the records: the length becomes 0, the storage stays.
  void clear() {
    starts_.clear();
    records_.clear();
    largest_text_ = 0;
  }

  // Bytes of record storage held, used or not (the record index made with the buffer aside).
  size_t storage_bytes() const { return records_.storage_bytes(); }
  // Bytes of text of the largest record since the last clear().
  size_t largest_text() const { return largest_text_; }
  // Gives the record storage back. REQUIRES: empty().
  void release_storage() { records_.release_storage(); }

 private:
  struct Start {
    size_t field;  // the record's first field in records_ (where the next one's would be, for text only)
    size_t text;   // the record's first text byte in records_
    uint64_t line : 63;
    uint64_t text_only : 1;  // kept as its text alone (see record())
  };
  void make_room() {
    if (starts_.empty() && expected_text_ != 0) records_.reserve(expected_text_, expected_fields_);
  }
  void joined(size_t fields_before, size_t text_before, bool text_only) {
    starts_.push_back({fields_before, text_before, records_.line(), text_only});
    largest_text_ = std::max(largest_text_, records_.text_size() - text_before);
  }

  size_t capacity_;
  char delimiter_ = ',';       // of the reader the records came from
  csv::Record records_;        // the fields of all records, one record after the other
  std::vector<Start> starts_;  // one per record, capacity_ reserved
  size_t largest_text_ = 0;
  size_t expected_text_ = 0;
  size_t expected_fields_ = 0;
};

// The unit handed from the reading loop to a worker: consecutive full chunks, in input order,
// or a range of the input file for the worker to read again (pipeline/input_file.h).
// A chunk of the default size holds a few KiB of narrow rows, and handing each over on its own
// cost a wake-up of a worker and a sleep of the reading loop every few microseconds, more than
// the rows themselves; a batch gathers chunks up to kBatchRecords records or kBatchBytes of
// record text, whichever comes first, so that wide rows still travel a chunk at a time and the
// memory in flight stays bounded.
struct RecordBatch {
  static constexpr size_t kBatchRecords = 4096;
  static constexpr size_t kBatchBytes = size_t{1} << 20;

  std::vector<RecordChunk> chunks;
  size_t records = 0;
  size_t bytes = 0;
  // Instead of chunks: the records of `range` of `file`.
  std::shared_ptr<const InputFile> file;
  FileRange range;

  // Adds a full (or last) chunk.
  void add(RecordChunk chunk) {
    records += chunk.size();
    bytes += chunk.text_size();
    chunks.push_back(std::move(chunk));
  }
  bool empty() const { return chunks.empty(); }
  bool ready() const { return records >= kBatchRecords || bytes >= kBatchBytes; }

  // The most chunks of `chunk_capacity` records a batch can gather.
  static size_t max_chunks(size_t chunk_capacity) {
    return chunk_capacity >= kBatchRecords ? 1 : (kBatchRecords + chunk_capacity - 1) / chunk_capacity;
  }
};

// The pool of empty chunk buffers of one load, shared by the reading loop (pop) and all workers
// (push) without a lock.
class RecordManager {
 public:
  static constexpr size_t kInitialBuffers = 64;
  static constexpr size_t kGrowth = 30;
  // Storage a single slot keeps between records: far above any ordinary row, so that wide rows
  // are still read without allocating, and low enough that one outsized record (a field of
  // 100 MB) does not pin its memory for the rest of the load.
  static constexpr size_t kSlotStorageLimit = size_t{1} << 20;

  // A pool of kInitialBuffers empty buffers of `chunk_capacity` records each, which keeps the
  // record storage of at most `kept_buffers` free buffers. The loader passes the number of
  // buffers that can be in flight at once, so that a steady load never strips one.
  RecordManager(size_t chunk_capacity, size_t kept_buffers);
  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  // An empty buffer, one that kept its storage when there is one. When none is free, kGrowth
  // new ones are made first (one of them is returned, the others join the pool). The buffer
  // expects what the last full buffer given back held, so that one without storage allocates
  // once when filled rather than at every doubling. Never waits, never fails.
  RecordChunk pop();

  // Gives a buffer back: its records are released and it joins the pool, keeping its storage
  // within the bounds above.
  void push(RecordChunk chunk);

  size_t chunk_capacity() const { return chunk_capacity_; }
  size_t kept_buffers() const { return kept_bound_; }
  // Free buffers in the pool, and of those the ones that kept storage; exact only while no
  // other thread uses the pool.
  size_t size_approx() const { return kept_.size_approx() + bare_.size_approx(); }
  size_t kept_approx() const { return kept_.size_approx(); }

 private:
  const size_t chunk_capacity_;
  const size_t kept_bound_;
  // Counts a buffer before it joins kept_ and after it leaves, so it never falls below the
  // number of buffers in kept_: the bound holds also while threads push at once.
  std::atomic<size_t> kept_count_{0};
  // Text bytes and fields of the last full buffer given back without an outsized record.
  std::atomic<size_t> usual_text_{0};
  std::atomic<size_t> usual_fields_{0};
  moodycamel::ConcurrentQueue<RecordChunk> kept_;  // free buffers holding record storage
  moodycamel::ConcurrentQueue<RecordChunk> bare_;  // free buffers holding none
};

}  // namespace tarn::pipeline
