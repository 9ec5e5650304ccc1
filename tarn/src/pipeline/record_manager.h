// Record chunks and the pool of their buffers.
//
// The records of a load travel from the reading loop to the workers in chunks, and the chunk
// buffers travel in a loop:
//
//   RecordManager::pop() --> reading loop fills --> record channel --> worker empties
//          ^                                                                |
//          +------------------------- RecordManager::push() <---------------+
//
// A chunk keeps the csv::Record objects of its slots when it is emptied: "released" records
// keep their field storage, so once the buffers have met records of the file's usual size,
// reading into them and handing them round allocates nothing.
//
// What the pool holds on to is bounded, so that a load's memory follows the chunks in flight
// (chunk_size, the thread count, the row width) and never the size of the file:
//   * pop() hands out a buffer that kept its storage whenever one is free, so only as many
//     buffers gain storage as are ever in flight at once;
//   * push() keeps the storage of at most `kept_buffers` free buffers; a buffer given back
//     beyond that is stripped of it;
//   * a slot holding more than kSlotStorageLimit bytes (one outsized record) gives them back
//     whenever its buffer returns.
#pragma once

#include <atomic>
#include <cstddef>
#include <vector>

#include <concurrentqueue/concurrentqueue.h>

#include "csv/record.h"

namespace tarn::pipeline {

// A buffer of at most capacity() records, in input order. Its slots are made when the buffer
// is made, so filling it never grows it. Move-only; belongs to one thread at a time.
class RecordChunk {
 public:
  explicit RecordChunk(size_t capacity) : records_(capacity) {}
  RecordChunk(RecordChunk&&) noexcept = default;
  RecordChunk& operator=(RecordChunk&&) noexcept = default;
  RecordChunk(const RecordChunk&) = delete;
  RecordChunk& operator=(const RecordChunk&) = delete;

  size_t size() const { return size_; }
  size_t capacity() const { return records_.size(); }
  bool empty() const { return size_ == 0; }
  bool full() const { return size_ == records_.size(); }

  // The next free slot, for a reader to fill in place; it joins the chunk with commit().
  // REQUIRES: !full().
  csv::Record& slot() { return records_[size_]; }
  void commit() { ++size_; }
  // Appends a copy of `record` into the next slot. REQUIRES: !full().
  void push_back(const csv::Record& record) {
    slot().assign_from(record);
    commit();
  }

  const csv::Record* begin() const { return records_.data(); }
  const csv::Record* end() const { return records_.data() + size_; }
  const csv::Record& operator[](size_t i) const { return records_[i]; }

  // Releases the records: the length becomes 0, the slots keep their storage.
  void clear() { size_ = 0; }

  // Bytes of record storage held by all slots, used or not.
  size_t storage_bytes() const;
  // Gives back the storage of every slot holding more than `limit` bytes (all of it for 0).
  void release_storage_above(size_t limit);

 private:
  std::vector<csv::Record> records_;
  size_t size_ = 0;
};

// The unit handed from the reading loop to a worker: consecutive full chunks, in input order.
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

  // Adds a full (or last) chunk whose records hold `text_bytes` bytes of field text.
  void add(RecordChunk chunk, size_t text_bytes) {
    records += chunk.size();
    bytes += text_bytes;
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
  // new ones are made first (one of them is returned, the others join the pool). Never waits,
  // never fails.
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
  moodycamel::ConcurrentQueue<RecordChunk> kept_;  // free buffers holding record storage
  moodycamel::ConcurrentQueue<RecordChunk> bare_;  // free buffers holding none
};

}  // namespace tarn::pipeline
