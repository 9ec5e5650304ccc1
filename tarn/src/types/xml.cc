#include "tarn/src/types/xml.h"

#include <libxml/chvalid.h>
#include <libxml/globals.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <cstring>
#include <mutex>
#include <optional>

namespace tarn::types::xml {
namespace {

const xmlChar* as_xml(const char* text) { return reinterpret_cast<const xmlChar*>(text); }

// The server's loader of external entities and DTDs: every one reads as empty text, so that
// nothing outside the value (a file, the network) is ever read or decides its fate.
xmlParserInputPtr empty_entity(const char* /*url*/, const char* /*id*/, xmlParserCtxtPtr context) {
  return xmlNewStringInputStream(context, as_xml(""));
}

// libxml2's reports during one check, judged as the server judges them when it checks that a
// value is well-formed: parser, memory and I/O errors count; namespace and validity reports and
// warnings about undeclared entities (no DTD is ever loaded) do not.
struct Reports {
  bool failed = false;
  std::string first;  // libxml2's text of the first report that counts
};

void on_report(void* data, xmlErrorPtr error) {
  auto* reports = static_cast<Reports*>(data);
  int domain = error->domain;
  int level = error->level;
  // Some namespace faults come from the parser's own domain; they are namespace reports all
  // the same (the server moves them too).
  switch (error->code) {
    case XML_WAR_NS_URI:
      level = XML_ERR_ERROR;
      domain = XML_FROM_NAMESPACE;
      break;
    case XML_ERR_NS_DECL_ERROR:
    case XML_WAR_NS_URI_RELATIVE:
    case XML_WAR_NS_COLUMN:
    case XML_NS_ERR_XML_NAMESPACE:
    case XML_NS_ERR_UNDEFINED_NAMESPACE:
    case XML_NS_ERR_QNAME:
    case XML_NS_ERR_ATTRIBUTE_REDEFINED:
    case XML_NS_ERR_EMPTY: domain = XML_FROM_NAMESPACE; break;
    default: break;
  }
  switch (domain) {
    case XML_FROM_PARSER:
    case XML_FROM_NONE:
    case XML_FROM_MEMORY:
    case XML_FROM_IO:
      if (error->code == XML_WAR_UNDECLARED_ENTITY) return;
      break;
    default: return;
  }
  if (level < XML_ERR_ERROR) return;
  if (!reports->failed) {
    std::string_view text = error->message != nullptr ? error->message : "unknown libxml2 error";
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    reports->first = std::string(text);
  }
  reports->failed = true;
}

// Installs on_report as this thread's handler of libxml2's reports for the lifetime of the
// object, and puts the previous handler back afterwards (libxml2 keeps handlers per thread).
class ReportScope {
 public:
  explicit ReportScope(Reports& reports) : previous_(xmlStructuredError), previous_context_(xmlStructuredErrorContext) {
    xmlSetStructuredErrorFunc(&reports, on_report);
  }
  ~ReportScope() { xmlSetStructuredErrorFunc(previous_context_, previous_); }
  ReportScope(const ReportScope&) = delete;
  ReportScope& operator=(const ReportScope&) = delete;

 private:
  xmlStructuredErrorFunc previous_;
  void* previous_context_;
};

bool is_blank(xmlChar c) { return xmlIsBlank_ch(c); }

const xmlChar* skip_blanks(const xmlChar* p) {
  while (is_blank(*p)) ++p;
  return p;
}

// A character that may continue an XML name: "<?xml-stylesheet" is a processing instruction,
// not a declaration.
bool is_name_char(int c) {
  return c >= 0 && (xmlIsBaseCharQ(c) || xmlIsIdeographicQ(c) || xmlIsDigitQ(c) || c == '.' || c == '-' || c == '_' ||
                    c == ':' || xmlIsCombiningQ(c) || xmlIsExtenderQ(c));
}

// A quoted value ('...' or "...") at p: its text, with p moved past the closing quote.
std::optional<std::string> take_quoted(const xmlChar*& p) {
  if (*p != '\'' && *p != '"') return std::nullopt;
  const xmlChar* close = xmlStrchr(p + 1, *p);
  if (close == nullptr) return std::nullopt;
  std::string value(reinterpret_cast<const char*>(p + 1), static_cast<size_t>(close - p - 1));
  p = close + 1;
  return value;
}

struct Declaration {
  size_t length = 0;  // bytes of the declaration, 0 without one
  std::optional<std::string> version;
  int standalone = 0;
};

// The XML declaration at the start of `text`, read the way the server reads it before the
// content: <?xml version="..." [encoding="..."] [standalone="yes"|"no"] ?>, blanks between
// the parts. Only ASCII may appear in it. Without "<?xml" and a blank there is none.
std::optional<Declaration> read_declaration(const xmlChar* text) {
  Declaration declaration;
  const xmlChar* p = text;
  if (xmlStrncmp(p, as_xml("<?xml"), 5) == 0) {
    int length = static_cast<int>(strnlen(reinterpret_cast<const char*>(p + 5), 4));
    if (!is_name_char(xmlGetUTF8Char(p + 5, &length))) {
      p += 5;
      if (!is_blank(*p)) return std::nullopt;
      p = skip_blanks(p);
      if (xmlStrncmp(p, as_xml("version"), 7) != 0) return std::nullopt;
      p = skip_blanks(p + 7);
      if (*p != '=') return std::nullopt;
      p = skip_blanks(p + 1);
      declaration.version = take_quoted(p);
      if (!declaration.version) return std::nullopt;

      const xmlChar* before = p;
      p = skip_blanks(p);
      if (xmlStrncmp(p, as_xml("encoding"), 8) == 0) {
        if (!is_blank(*before)) return std::nullopt;
        p = skip_blanks(p + 8);
        if (*p != '=') return std::nullopt;
        p = skip_blanks(p + 1);
        if (!take_quoted(p)) return std::nullopt;
      } else {
        p = before;
      }

      before = p;
      p = skip_blanks(p);
      if (xmlStrncmp(p, as_xml("standalone"), 10) == 0) {
        if (!is_blank(*before)) return std::nullopt;
        p = skip_blanks(p + 10);
        if (*p != '=') return std::nullopt;
        p = skip_blanks(p + 1);
        if (xmlStrncmp(p, as_xml("'yes'"), 5) == 0 || xmlStrncmp(p, as_xml("\"yes\""), 5) == 0) {
          declaration.standalone = 1;
          p += 5;
        } else if (xmlStrncmp(p, as_xml("'no'"), 4) == 0 || xmlStrncmp(p, as_xml("\"no\""), 4) == 0) {
          p += 4;
        } else {
          return std::nullopt;
        }
      } else {
        p = before;
      }

      p = skip_blanks(p);
      if (xmlStrncmp(p, as_xml("?>"), 2) != 0) return std::nullopt;
      p += 2;
    }
  }
  declaration.length = static_cast<size_t>(p - text);
  for (const xmlChar* c = text; c < p; ++c) {
    if (*c > 127) return std::nullopt;
  }
  return declaration;
}

// Whether a DOCTYPE comes before anything else but blanks, comments and processing
// instructions: the server then reads the text as a whole document.
bool doctype_first(const xmlChar* p) {
  for (;;) {
    p = skip_blanks(p);
    if (*p != '<') return false;
    ++p;
    if (*p == '!') {
      ++p;
      if (xmlStrncmp(p, as_xml("DOCTYPE"), 7) == 0) return true;
      if (xmlStrncmp(p, as_xml("--"), 2) != 0) return false;
      p = xmlStrstr(p + 2, as_xml("--"));
      if (p == nullptr || p[2] != '>') return false;
      p += 3;
      continue;
    }
    if (*p != '?') return false;
    const xmlChar* end = xmlStrstr(p + 1, as_xml("?>"));
    if (end == nullptr) return false;
    p = end + 2;
  }
}

tl::expected<void, Error> refused(const Reports& reports) {
  return tl::unexpected(Error(reports.first.empty() ? "not well-formed" : reports.first));
}

// The NUL-terminated copy libxml2 needs; one per thread, so that checking a column of xml values
// keeps reusing its storage.
thread_local std::string tls_text;

}  // namespace

std::string Error::message() const { return "invalid XML content: " + detail_; }

void initialize() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(empty_entity);
  });
}

tl::expected<void, Error> check_content(std::string_view text) {
  // libxml2 reads up to the first NUL byte: what followed it would go unchecked.
  if (text.find('\0') != std::string_view::npos) return tl::unexpected(Error("text holds a NUL byte (0x00)"));
  initialize();
  tls_text.assign(text);
  const xmlChar* const whole = as_xml(tls_text.c_str());

  const auto declaration = read_declaration(whole);
  if (!declaration) return tl::unexpected(Error("invalid XML declaration"));
  const xmlChar* const content = whole + declaration->length;

  Reports reports;
  const ReportScope scope(reports);
  if (doctype_first(content)) {
    xmlParserCtxtPtr context = xmlNewParserCtxt();
    if (context == nullptr) return tl::unexpected(Error("out of memory for a parser context"));
    xmlDocPtr doc =
        xmlCtxtReadDoc(context, whole, nullptr, "UTF-8", XML_PARSE_NOENT | XML_PARSE_DTDATTR | XML_PARSE_NOBLANKS);
    const bool parsed = doc != nullptr;
    if (doc != nullptr) xmlFreeDoc(doc);
    xmlFreeParserCtxt(context);
    if (!parsed || reports.failed) return refused(reports);
    return {};
  }
  // Empty content (after a declaration, or none at all) is a value.
  if (*content == '\0') return {};
  xmlDocPtr doc = xmlNewDoc(declaration->version ? as_xml(declaration->version->c_str()) : nullptr);
  if (doc == nullptr) return tl::unexpected(Error("out of memory for a document"));
  doc->encoding = xmlStrdup(as_xml("UTF-8"));
  doc->standalone = declaration->standalone;
  const int code = xmlParseBalancedChunkMemory(doc, nullptr, nullptr, 0, content, nullptr);
  xmlFreeDoc(doc);
  if (code != 0 || reports.failed) return refused(reports);
  return {};
}

}  // namespace tarn::types::xml
