// The parallel loader frame: the threads and channels of one load.
//
//                      record channel                 page channels
//   reading loop ----> (threads batches) ---> worker_1 ---+--> main  (1000) --> writer
//   (caller's thread)                    \--> worker_2 ---+--> TOAST (1000) --> writer
//                                         \-> ...      ---+--> LOB   (500)  --> writer
//
// Every stage ends by end of stream: finish() drops the record sender, the workers drain the
// record channel and end (dropping their page senders), and each writer ends once its channel
// is empty and every worker has gone. A failing stage drops its receiving end instead, so the
// stage before it fails its next send and winds down too.
//
// No thread outlives the frame: finish() joins every thread it started, and a frame dropped
// without finish() (a failed start, an input that cannot be opened) closes its channel ends
// and joins as well, discarding the results.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "tarn/config.h"
#include "tarn/delayed_messages.h"
#include "tarn/error.h"
#include "tarn/key.h"
#include "tarn/load.h"
#include "tarn/src/pipeline/channel.h"
#include "tarn/src/pipeline/error.h"
#include "tarn/src/pipeline/record_manager.h"
#include "tarn/src/pipeline/worker.h"
#include "tarn/src/pipeline/writer.h"

namespace tarn::pipeline {

inline constexpr size_t kMainPageChannelCapacity = 1000;
inline constexpr size_t kToastPageChannelCapacity = 1000;
inline constexpr size_t kLobPageChannelCapacity = 500;

class ParallelDirectLoader {
 public:
  // Starts the pool, the channels, `general.threads` workers and the writers of the relations
  // of `target` (a TOAST or large-object writer only when the target names that relation).
  // With `key_bounds`, workers refuse a row whose key lies outside them. SpawnThread when a
  // thread cannot start (the threads already started are wound down and joined before this
  // returns). REQUIRES: general.chunk_size > 0.
  static tl::expected<ParallelDirectLoader, error::Error> start(
      const config::Config& config, const LoadTarget& target, TupleDescription columns, LobMap lob_map,
      std::shared_ptr<types::lob::SharedFreeOids> free_oids,
      std::shared_ptr<delayed_messages::DelayedMessages> messages, std::optional<KeyBounds> key_bounds = std::nullopt);

  ParallelDirectLoader(ParallelDirectLoader&&) noexcept;
  ParallelDirectLoader& operator=(ParallelDirectLoader&&) noexcept;
  ~ParallelDirectLoader();

  // The empty chunk buffers and the channel that takes batches of full ones to the workers.
  RecordManager& record_manager();
  const sync::Sender<RecordBatch>& record_sender() const;

  // Closes the record channel, joins every thread, and combines `reading_error` with the
  // threads' errors: success, or DirectLoader caused by the combined errors.
  tl::expected<void, tarn::error::Error> finish(std::optional<error::GenericError> reading_error) &&;

 private:
  struct State;
  explicit ParallelDirectLoader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tarn::pipeline
