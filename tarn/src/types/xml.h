// Values of xml columns: the text is stored as it stands, but only when the server's own xml
// input would take it, so that a dump of the table restores.
//
// The server reads an xml value with its default `xmloption = content` as an optional XML
// declaration followed by a well-balanced chunk (elements, text, comments, processing
// instructions in any number and order); text that starts with a DOCTYPE (after the declaration,
// comments and processing instructions) is read as a whole document instead. The check does the
// same with libxml2, the library the server parses with, and keeps the server's view of which
// reports count: parser errors do, namespace and validity reports and undeclared-entity warnings
// do not ("<a:b/>" with an undeclared prefix is accepted). External entities and DTDs are never
// fetched: they read as empty, as the server has them.
//
//   "abc", "<a/>x<b/>", "<?xml version=\"1.0\"?><a/>", ""   accepted
//   "<a>", "abc<", "<a></b>", "<?xml?>", "&x;"               refused
//
// Thread-safety: check_content may run on several threads at once once initialize() has run;
// initialize() runs libxml2's own set-up, which is not safe to race, exactly once.
#pragma once

#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "support/errors/error.h"

namespace tarn::types::xml {

// "invalid XML content: <libxml2's first report>" or "invalid XML content: invalid XML
// declaration".
class Error : public support::ErrorBase {
 public:
  explicit Error(std::string detail) : detail_(std::move(detail)) {}
  const std::string& detail() const { return detail_; }
  std::string message() const override;

 private:
  std::string detail_;
};

// Sets libxml2 up for use on several threads. Call before the threads that parse start; later
// calls do nothing.
void initialize();

// Whether `text` (UTF-8 without NUL bytes) is XML content the server's xml input accepts.
tl::expected<void, Error> check_content(std::string_view text);

}  // namespace tarn::types::xml
