// Writing large objects into pages of the large-object relation (pg_largeobject, catalog/
// pg_largeobject.h and storage/large_object.h of PostgreSQL 15).
//
// An object is cut into pages of LOBLKSIZE = 2048 bytes, each one tuple:
//
//   loid    oid    the object's OID
//   pageno  int4   0 for the first 2048 bytes, then +1 per page
//   data    bytea  the next at most 2048 bytes; inline-compressed (LZ4) for objects that
//                  arrived gzip-compressed, whenever compressing the piece pays
//
// Every page but the last must be full: the server reads a short page in the middle of an
// object as data followed by a hole of zero bytes. A full page tuple is
// 24 + 4 + 4 + 4 + 2048 = 2084 bytes (2088 padded), so three fit into one heap page.
//
// An object whose data starts with the gzip magic is decompressed while it is written: the
// server stores and returns the decoded bytes. A broken gzip stream ends its object where the
// decoder fails; the pages written up to there stay, and the load goes on (the failure is a
// delayed message, not an error).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "support/errors/error.h"
#include "tarn/delayed_messages.h"
#include "tarn/src/format/page.h"
#include "tarn/src/pipeline/channel.h"
#include "tarn/src/pipeline/error.h"
#include "tarn/src/types/lob.h"
#include "tarn/value.h"

namespace tarn::pipeline {

inline constexpr size_t kLobPageSize = 2048;  // LOBLKSIZE
inline constexpr uint16_t kLobAttributeCount = 3;

// The page number of the `index`th page of an object (counting from 0): pageno is a signed
// 32-bit column, so an object ends at 2^31 pages. The conversion error beyond that.
tl::expected<int32_t, support::TextError> lob_page_number(uint64_t index);

// A streaming gzip (RFC 1952) decoder over data held in memory. A stream of several members
// decodes to their concatenation, as gzip -d does.
class GzipDecoder {
 public:
  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  // Starts decoding `data`. REQUIRES: `data` outlives the decoding.
  void start(std::string_view data);

  // Decodes into `out` until it holds `size` bytes or the stream ends; returns the number of
  // bytes decoded (less than `size` only at the end). Fails on data that is not a complete,
  // valid gzip stream; what was decoded before the fault may be lost with it.
  tl::expected<size_t, support::TextError> read(char* out, size_t size);

 private:
  struct Stream;
  std::unique_ptr<Stream> stream_;
};

// Writes the large objects of a worker, one request at a time. Holds the reused buffers: the
// decoder, the current piece and the page tuple.
class LobPageBuilder {
 public:
  LobPageBuilder();

  // Writes `request` as page tuples into `page`; a full page is sent over `channel` and a new
  // one started. Errors: LobTupleInsert (a tuple write that came up short),
  // LobPageNumberOverflow, PassRawPage. A broken gzip stream is not an error: it adds the line
  // "Large Object with OID = <oid> segment write failure, reason: <decoder error>" to `messages`
  // and keeps the pages written so far.
  tl::expected<void, error::Error> write(const types::lob::LobWriteRequest& request, RawPage& page,
                                         const sync::Sender<RawPage>& channel,
                                         delayed_messages::DelayedMessages& messages);

 private:
  // The next piece of the object into piece_: false at its end.
  tl::expected<bool, support::TextError> next_piece(const types::lob::LobWriteRequest& request, size_t& position);
  tl::expected<void, error::Error> add_tuple(RawPage& page, const sync::Sender<RawPage>& channel);

  GzipDecoder decoder_;
  std::string piece_;
  std::vector<std::optional<PgObject>> tuple_;
};

}  // namespace tarn::pipeline
