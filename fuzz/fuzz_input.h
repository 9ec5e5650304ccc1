// Shared pieces of the fuzz programs: how an input is split into selector bytes and text, and
// how a broken invariant is reported.
//
// Every program reads its input the same way: a few leading bytes choose what to exercise (a
// dialect, a column type, a pattern) and the rest is the text under test. A short input gives
// zero selectors, so every input means something, and a seed file stays readable: a printable
// first character picks the case, the text follows.
//
//   input   |  c  |  x  |  2024-01-31 12:00:00  |
//            byte() byte()  rest()
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace scree_fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : text_(reinterpret_cast<const char*>(data), size) {}

  // The next selector byte, 0 once the input is used up.
  uint8_t byte() {
    if (text_.empty()) return 0;
    const auto b = static_cast<uint8_t>(text_.front());
    text_.remove_prefix(1);
    return b;
  }

  // The text up to the first `separator` (taken away with it), or all of the rest.
  std::string_view until(char separator) {
    const size_t at = text_.find(separator);
    const std::string_view head = text_.substr(0, at);
    text_.remove_prefix(at == std::string_view::npos ? text_.size() : at + 1);
    return head;
  }

  // Everything not yet taken.
  std::string_view rest() const { return text_; }

 private:
  std::string_view text_;
};

// A broken invariant: says which and with what, then aborts, which libFuzzer reports as a
// crash and saves the input.
[[noreturn]] inline void fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "invariant broken: %s\n%s\n", what, detail.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace scree_fuzz
