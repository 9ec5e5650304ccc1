#include "support/digest/sha256.h"

#include <gtest/gtest.h>

#include <string>

namespace support {
namespace {

// FIPS 180-2 examples, fed whole and in pieces of every size up to 7 bytes: the digest is the
// stream's, however it is cut.
TEST(Sha256, KnownDigestsWhateverThePieces) {
  struct Case {
    std::string input;
    std::string digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 20));
    for (size_t piece = 1; piece <= 7; ++piece) {
      Sha256 hash;
      for (size_t at = 0; at < c.input.size(); at += piece) hash.update(std::string_view(c.input).substr(at, piece));
      auto digest = hash.finish();
      ASSERT_TRUE(digest);
      EXPECT_EQ(*digest, c.digest);
    }
  }
}

TEST(Sha256, ASecondFinishFails) {
  Sha256 hash;
  ASSERT_TRUE(hash.finish());
  auto again = hash.finish();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error()->message(), "the SHA-256 digest was taken already");
}

}  // namespace
}  // namespace support
