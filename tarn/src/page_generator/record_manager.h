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
#pragma once

#include <cstddef>
#include <vector>

#include <concurrentqueue/concurrentqueue.h>

#include "csv/record.h"

namespace tarn::page_generator {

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

  const csv::Record& operator[](size_t i) const { return records_[i]; }
  const csv::Record* begin() const { return records_.data(); }
  const csv::Record* end() const { return records_.data() + size_; }

  // Releases the records: the length becomes 0, the slots keep their storage.
  void clear() { size_ = 0; }

 private:
  std::vector<csv::Record> records_;
  size_t size_ = 0;
};

// The pool of empty chunk buffers of one load, shared by the reading loop (pop) and all workers
// (push) without a lock.
class RecordManager {
 public:
  static constexpr size_t kInitialBuffers = 64;
  static constexpr size_t kGrowth = 30;

  // A pool of kInitialBuffers empty buffers of `chunk_capacity` records each.
  explicit RecordManager(size_t chunk_capacity);
  RecordManager(const RecordManager&) = delete;
  RecordManager& operator=(const RecordManager&) = delete;

  // An empty buffer. When none is free, kGrowth new ones are made first (one of them is
  // returned, the others join the pool). Never waits, never fails.
  RecordChunk pop();

  // Gives a buffer back: its records are released and it joins the pool.
  void push(RecordChunk chunk);

  size_t chunk_capacity() const { return chunk_capacity_; }
  // Free buffers in the pool; exact only while no other thread uses the pool.
  size_t size_approx() const { return queue_.size_approx(); }

 private:
  const size_t chunk_capacity_;
  moodycamel::ConcurrentQueue<RecordChunk> queue_;
};

}  // namespace tarn::page_generator
