// SHA-256 over a stream of bytes, on OpenSSL's libcrypto (which uses the processor's SHA
// instructions where it has them: about 2 GB/s on this project's machine, faster than the
// validation pass that feeds it).
//
//   support::Sha256 hash;
//   hash.update(piece);  // any number of times
//   auto digest = hash.finish();  // 64 lower-case hex digits, or the reason there is none
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/errors/error.h"

namespace support {

class Sha256 {
 public:
  Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  ~Sha256();

  // Adds bytes to the hashed stream. A failure (libcrypto could not set up or run its context,
  // for want of memory) is kept and reported by finish().
  void update(std::string_view bytes);

  // The digest of everything added, as 64 lower-case hex digits. Ends the stream: a later call
  // fails.
  tl::expected<std::string, ErrorPtr> finish();

 private:
  struct Context;
  std::unique_ptr<Context> context_;
};

}  // namespace support
