/*
 * Renders error chains as text and searches them for an OS error code, following each error's
 * source() link until it is null.
 */
#include "support/errors/error.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace support {

std::string error_chain(const ErrorBase& error) { return error_chain(error, {}); }

std::string error_chain(const ErrorBase& error, std::string_view context) {
  std::string text = error.message();
  text += context;
  const ErrorBase* cause = error.source();
  if (cause == nullptr) return text;
  // Two levels give "outer<context>\nCaused by:\n  -> inner", and each deeper cause adds another
  // "\n  -> " line.
  text += "\nCaused by:\n  -> ";
  text += cause->message();
  for (cause = cause->source(); cause != nullptr; cause = cause->source()) {
    text += "\n  -> ";
    text += cause->message();
  }
  return text;
}

std::optional<int> os_code_in_chain(const ErrorBase& error) {
  for (const ErrorBase* link = &error; link != nullptr; link = link->source()) {
    // The first link that reports a code wins, so an outer error's code hides any inner one.
    if (auto code = link->os_code()) return code;
  }
  return std::nullopt;
}

SystemError SystemError::last() { return SystemError(errno); }

std::string SystemError::message() const {
  char buffer[256];
  // GNU strerror_r returns a pointer to the text, which may or may not be the buffer.
  const char* text = strerror_r(code_, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", text, code_);
}

}  // namespace support
