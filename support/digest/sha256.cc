/*
 * Wraps a libcrypto digest context behind a pointer to an incomplete Context, so callers need no
 * OpenSSL headers. A failure in setup or update is kept in the failed flag and surfaces only from
 * finish(), which works once and hex-encodes the 32-byte digest.
 */
#include "support/digest/sha256.h"

#include <openssl/evp.h>

namespace support {

struct Sha256::Context {
  struct Free {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
  bool failed = false;
  bool finished = false;
};

Sha256::Sha256() : context_(std::make_unique<Context>()) {
  if (!context_->md || EVP_DigestInit_ex(context_->md.get(), EVP_sha256(), nullptr) != 1) context_->failed = true;
}

Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;
Sha256::~Sha256() = default;

void Sha256::update(std::string_view bytes) {
  // Empty input skips the libcrypto call; bytes given after finish() are dropped without notice.
  if (context_->failed || context_->finished || bytes.empty()) return;
  if (EVP_DigestUpdate(context_->md.get(), bytes.data(), bytes.size()) != 1) context_->failed = true;
}

tl::expected<std::string, ErrorPtr> Sha256::finish() {
  if (context_->finished) return tl::unexpected(share(TextError("the SHA-256 digest was taken already")));
  // Set before the failure checks, so a finish() that failed still makes the next call report that
  // the digest was taken already.
  context_->finished = true;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (context_->failed || EVP_DigestFinal_ex(context_->md.get(), digest, &length) != 1 || length != 32) {
    return tl::unexpected(share(TextError("libcrypto could not compute a SHA-256 digest")));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text(2 * length, '0');
  for (unsigned int i = 0; i < length; ++i) {
    text[2 * i] = kHex[digest[i] >> 4];
    text[2 * i + 1] = kHex[digest[i] & 0xf];
  }
  return text;
}

}  // namespace support
