// Byte strings the tests build or print: random data, gzip streams, hexadecimal text.
#pragma once

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace scree_testing {

// `length` bytes from a Mersenne twister seeded with `seed`: the same bytes on every run, so a
// failing case can be repeated.
std::string random_bytes(size_t length, uint32_t seed);

// One gzip member (RFC 1952) of `data`, as gzip(1) would write it at that zlib level. The level
// changes the bytes, and tests that compare stream lengths depend on them. Throws when zlib fails,
// which gtest reports as a failure of the test.
std::string gzip(const std::string& data, int level = Z_DEFAULT_COMPRESSION);

// The bytes as lowercase hexadecimal digits, two a byte, as the server prints a bytea.
std::string hex(const std::string& bytes);

}  // namespace scree_testing
