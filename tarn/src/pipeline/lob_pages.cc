#include "tarn/src/pipeline/lob_pages.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <limits>

#include <fmt/format.h>

#include "tarn/src/format/compress.h"
#include "tarn/src/format/fatal.h"
#include "tarn/src/format/tuple.h"
#include "tarn/src/pipeline/worker.h"

namespace tarn::pipeline {

using error::Error;
using support::share;
using support::TextError;
using Kind = PgType::Kind;

// A full page tuple, and with it every page tuple, fits into an empty page.
static_assert(align_up(tuple_header_length(0) + 4 + 4 + 4 + kLobPageSize, 8) == 2088);
static_assert(2088 + page::kLinePointerSize <= page::kPlainStorageLimit);

tl::expected<int32_t, TextError> lob_page_number(uint64_t index) {
  if (index > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
    return tl::unexpected(TextError("out of range integral type conversion attempted"));
  }
  return static_cast<int32_t>(index);
}

// ---------------------------------------------------------------------------------------------
// GzipDecoder

struct GzipDecoder::Stream {
  z_stream z{};
  bool initialised = false;
  std::string_view input;
  size_t consumed = 0;  // bytes of input handed to zlib so far
  bool ended = false;   // the last member ended with the input
};

namespace {

// 16 + MAX_WBITS: a gzip wrapper (header and CRC-32/length trailer) around a deflate stream
// with the largest window.
constexpr int kGzipWindowBits = 16 + MAX_WBITS;

TextError decode_error(const z_stream& z, int code) {
  if (z.msg != nullptr) return TextError(fmt::format("invalid gzip data: {}", z.msg));
  if (code == Z_MEM_ERROR) return TextError("invalid gzip data: out of memory");
  return TextError("invalid gzip data: unexpected end of stream");
}

}  // namespace

GzipDecoder::GzipDecoder() : stream_(std::make_unique<Stream>()) {}

GzipDecoder::~GzipDecoder() {
  if (stream_->initialised) inflateEnd(&stream_->z);
}

void GzipDecoder::start(std::string_view data) {
  Stream& s = *stream_;
  if (!s.initialised) {
    // Fails only for want of memory; read() then reports it.
    s.initialised = inflateInit2(&s.z, kGzipWindowBits) == Z_OK;
  } else {
    inflateReset(&s.z);
  }
  s.input = data;
  s.consumed = 0;
  s.ended = false;
  s.z.avail_in = 0;
}

tl::expected<size_t, TextError> GzipDecoder::read(char* out, size_t size) {
  Stream& s = *stream_;
  if (!s.initialised) return tl::unexpected(TextError("invalid gzip data: out of memory"));
  size_t produced = 0;
  while (produced < size && !s.ended) {
    if (s.z.avail_in == 0) {
      // zlib counts in 32 bits; hand the input over in slices.
      const size_t slice = std::min<size_t>(s.input.size() - s.consumed, UINT_MAX);
      s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.input.data() + s.consumed));
      s.z.avail_in = static_cast<uInt>(slice);
      s.consumed += slice;
    }
    const size_t room = std::min<size_t>(size - produced, UINT_MAX);
    s.z.next_out = reinterpret_cast<Bytef*>(out + produced);
    s.z.avail_out = static_cast<uInt>(room);
    const int code = inflate(&s.z, Z_NO_FLUSH);
    produced += room - s.z.avail_out;
    if (code == Z_STREAM_END) {
      // One member is done. Another one may follow (RFC 1952 2.2); anything else after it is
      // not gzip data and fails as such.
      if (s.z.avail_in == 0 && s.consumed == s.input.size()) {
        s.ended = true;
      } else {
        inflateReset(&s.z);
      }
      continue;
    }
    if (code == Z_OK) continue;
    // Z_BUF_ERROR: no progress although there was room for output, because all the input has
    // been handed over (it is refilled above while any is left), so it ended inside a member.
    return tl::unexpected(decode_error(s.z, code));
  }
  return produced;
}

// ---------------------------------------------------------------------------------------------
// LobPageBuilder

LobPageBuilder::LobPageBuilder()
    : tuple_{PgObject::with_integer(Kind::kOid, 0), PgObject::with_integer(Kind::kInteger, 0),
             PgObject::with_bytes(Kind::kBytea, std::string())} {
  piece_.reserve(kLobPageSize);
}

tl::expected<bool, TextError> LobPageBuilder::next_piece(const types::lob::LobWriteRequest& request, size_t& position) {
  if (!request.gzip) {
    const size_t length = std::min(kLobPageSize, request.data.size() - position);
    piece_.assign(request.data, position, length);
    position += length;
    return length > 0;
  }
  piece_.resize(kLobPageSize);
  auto decoded = decoder_.read(piece_.data(), kLobPageSize);
  if (!decoded) return tl::unexpected(std::move(decoded.error()));
  piece_.resize(*decoded);
  return *decoded > 0;
}

tl::expected<void, Error> LobPageBuilder::write(const types::lob::LobWriteRequest& request, RawPage& page,
                                                const sync::Sender<RawPage>& channel,
                                                delayed_messages::DelayedMessages& messages) {
  if (request.gzip) decoder_.start(request.data);
  tuple_[0]->integer = request.oid;
  size_t position = 0;
  for (uint64_t index = 0;; ++index) {
    auto more = next_piece(request, position);
    if (!more) {
      messages.push(fmt::format("Large Object with OID = {} segment write failure, reason: {}", request.oid,
                                support::error_chain(more.error())));
      return {};
    }
    if (!*more) return {};

    PgObject& data = *tuple_[2];
    std::optional<std::string> body;
    // Only decoded pieces are compressed: data that came plain is stored as it came.
    if (request.gzip) body = compress(piece_);
    if (body) {
      data.compressed = true;
      data.bytes = std::move(*body);
    } else {
      data.compressed = false;
      data.bytes.swap(piece_);
    }
    auto number = lob_page_number(index);
    if (!number) return tl::unexpected(Error::lob_page_number_overflow(share(std::move(number.error()))));
    tuple_[1]->integer = *number;
    if (auto added = add_tuple(page, channel); !added) return added;
    if (!body) data.bytes.swap(piece_);  // keep the piece buffer's storage for the next one
  }
}

tl::expected<void, Error> LobPageBuilder::add_tuple(RawPage& page, const sync::Sender<RawPage>& channel) {
  auto added = page.try_add_without_ctid(tuple_, kLobAttributeCount);
  if (!added) return tl::unexpected(Error::lob_tuple_insert(share(std::move(added.error()))));
  if (*added == page::AddStatus::kAdded) return {};
  if (*added == page::AddStatus::kNoFreeSpace) {
    if (auto sent = send_page(page, channel); !sent) return sent;
    added = page.try_add_without_ctid(tuple_, kLobAttributeCount);
    if (!added) return tl::unexpected(Error::lob_tuple_insert(share(std::move(added.error()))));
    if (*added == page::AddStatus::kAdded) return {};
  }
  fatal("Lob chunk shall always fit into an empty page: check LOBLKSIZE vs BLKSZ");
}

}  // namespace tarn::pipeline
