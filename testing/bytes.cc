/*
 * Builds byte strings for tests: reproducible random data, single-call gzip members and lowercase
 * hex.
 */
#include "testing/bytes.h"

#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace scree_testing {

std::string random_bytes(size_t length, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string data(length, '\0');
  for (char& c : data) c = static_cast<char>(generator());
  return data;
}

std::string gzip(const std::string& data, int level) {
  z_stream z{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of a zlib wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  // deflateBound covers the worst case, so one Z_FINISH deflate ends the stream; the string is
  // then trimmed to total_out.
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int status = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (status != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish the stream");
  return out;
}

std::string hex(const std::string& bytes) {
  std::string out;
  // Reading bytes as unsigned char keeps 0xff printing as ff rather than sign-extended.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace scree_testing
