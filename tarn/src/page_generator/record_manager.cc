#include "tarn/src/page_generator/record_manager.h"

#include <utility>

namespace tarn::page_generator {

RecordManager::RecordManager(size_t chunk_capacity) : chunk_capacity_(chunk_capacity) {
  for (size_t i = 0; i < kInitialBuffers; ++i) queue_.enqueue(RecordChunk(chunk_capacity_));
}

RecordChunk RecordManager::pop() {
  RecordChunk chunk(0);
  if (queue_.try_dequeue(chunk)) return chunk;
  // Every buffer is in flight: grow the pool. The caller keeps one of the new buffers, so the
  // pop cannot lose a race for them against another popping thread.
  for (size_t i = 1; i < kGrowth; ++i) queue_.enqueue(RecordChunk(chunk_capacity_));
  return RecordChunk(chunk_capacity_);
}

void RecordManager::push(RecordChunk chunk) {
  chunk.clear();
  queue_.enqueue(std::move(chunk));
}

}  // namespace tarn::page_generator
