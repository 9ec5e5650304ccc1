// Errors as values with a chain of causes.
//
// Every failure of the tool and of the loader library is a value that renders its own message
// (with its carried data inserted) and may point at the error that caused it. The chain text
// of an error is how both the library (to keep errors as text across threads) and the tool (to
// log them) show a failure with all its causes:
//
//   message
//   Caused by:
//     -> message of the source
//     -> message of the source's source
//
// with no line feed after the last message.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace support {

class ErrorBase {
 public:
  virtual ~ErrorBase() = default;

  // The message of this error alone, carried data inserted, without its causes.
  virtual std::string message() const = 0;

  // The error that caused this one, or null.
  virtual const ErrorBase* source() const { return nullptr; }

  // The operating-system error (errno) this error is, or keeps after it was rendered as text to
  // cross a thread; none for the others. Only this error is asked, not its causes
  // (os_code_in_chain).
  virtual std::optional<int> os_code() const { return std::nullopt; }
};

// Errors are immutable once built and shared between a wrapper and whoever else holds them.
using ErrorPtr = std::shared_ptr<const ErrorBase>;

template <class E>
ErrorPtr share(E error) {
  return std::make_shared<const E>(std::move(error));
}

// The error chain text described above.
std::string error_chain(const ErrorBase& error);

// The chain with `context` (a file's path, say) right after the error's own message and before
// its causes: a message keeps its exact text, and the record still names what it is about on
// its first line.
std::string error_chain(const ErrorBase& error, std::string_view context);

// The first operating-system error code found from `error` along its chain of causes: what
// tells a full disk or a refused permission apart from a fault of the data, whatever wraps it.
std::optional<int> os_code_in_chain(const ErrorBase& error);

// A failure known only by its text, optionally with a cause: used for the texts that third-party
// libraries report (YAML reader, libpq) and for errors that crossed a thread as text.
class TextError : public ErrorBase {
 public:
  explicit TextError(std::string text, ErrorPtr source = nullptr)
      : text_(std::move(text)), source_(std::move(source)) {}
  std::string message() const override { return text_; }
  const ErrorBase* source() const override { return source_.get(); }

 private:
  std::string text_;
  ErrorPtr source_;
};

// An operating-system error: errno and the system's own text for it
// ("No such file or directory (os error 2)").
class SystemError : public ErrorBase {
 public:
  explicit SystemError(int code) : code_(code) {}
  // The current errno.
  static SystemError last();
  int code() const { return code_; }
  std::string message() const override;
  std::optional<int> os_code() const override { return code_; }

 private:
  int code_;
};

}  // namespace support
