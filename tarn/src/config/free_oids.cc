/*
 * Builds a queue of OID ranges and hands out OIDs one at a time from its front. from_file reads
 * the text, from_yaml_text parses it into a document, and from_yaml checks the record shape and
 * collects the ranges in sequence order. A failure at each stage becomes its own Error kind or is
 * passed on as the YAML error. take consumes the queue front to back, drops ranges with start
 * above end, and shrinks the range it used in place.
 */
#include "tarn/free_oids.h"

#include "tarn/src/config/deserialize.h"

namespace tarn::types::lob {

using support::yaml::Node;
namespace deserialize = config::deserialize;

// kUnsupportedLobValueType alone appends the stored value; a kind outside the switch yields an
// empty message.
std::string Error::message() const {
  switch (kind_) {
    case Kind::kOutOfFreeLobOids: return "Out of free lob oids";
    case Kind::kLobOidGeneratorAbsent: return "Lob Oid Generator not supplied";
    case Kind::kOpenFreeOidsFile: return "Could not open Free LOB Oids file";
    case Kind::kParseFreeLobOidsConf: return "Could not read free LOB Oids config";
    case Kind::kReadFreeLobOidsConf: return "Could not read Free LOB Oids config";
    case Kind::kUnsupportedLobValueType: return "Unsupported value type intedned for LOB: " + value_;
  }
  return {};
}

support::yaml::Result<FreeOidsGenerator> FreeOidsGenerator::from_yaml(const Node& node) {
  std::deque<OidRange> oids;
  // Both keys are required and any other key is refused; each range read is appended, so queue
  // order follows the YAML sequence.
  const auto read_range = [&oids](const Node& item) -> support::yaml::Result<void> {
    OidRange range;
    auto read = deserialize::read_record(item, "struct OidRange",
                                         {deserialize::into("start", true, range.start, support::yaml::read_u32),
                                          deserialize::into("end", true, range.end, support::yaml::read_u32)},
                                         deserialize::UnknownKeys::kDeny);
    if (!read) return read;
    oids.push_back(range);
    return {};
  };
  auto read = deserialize::read_record(node, "struct FreeOidsGenerator",
                                       {{"oids", true, [&read_range](const Node& value) -> support::yaml::Result<void> {
                                           // Anything but a sequence is refused; the first bad
                                           // item stops the loop, and the ranges already appended
                                           // are dropped with the error.
                                           if (value.kind != Node::Kind::kSequence) {
                                             return tl::unexpected(support::yaml::invalid_type(value, "a sequence"));
                                           }
                                           for (const Node& item : value.items) {
                                             if (auto range = read_range(item); !range) return range;
                                           }
                                           return {};
                                         }}});
  if (!read) return tl::unexpected(read.error());
  return FreeOidsGenerator(std::move(oids));
}

support::yaml::Result<FreeOidsGenerator> FreeOidsGenerator::from_yaml_text(std::string_view text) {
  auto document = support::yaml::parse_document(text);
  if (!document) return tl::unexpected(document.error());
  return from_yaml(*document);
}

tl::expected<FreeOidsGenerator, Error> FreeOidsGenerator::from_file(const std::string& path) {
  auto text = deserialize::read_text_file(path);
  if (!text) {
    // A failure to open and a failure while reading map to different kinds, both keeping the
    // underlying error.
    return tl::unexpected(text.error().stage == deserialize::FileFailure::Stage::kOpen
                              ? Error::open_free_oids_file(text.error().error)
                              : Error::read_free_lob_oids_conf(text.error().error));
  }
  auto generator = from_yaml_text(*text);
  if (!generator) return tl::unexpected(Error::parse_free_lob_oids_conf(support::share(generator.error())));
  return std::move(*generator);
}

std::optional<uint32_t> FreeOidsGenerator::take() {
  while (!oids_.empty()) {
    const OidRange range = oids_.front();
    oids_.pop_front();
    // A range with start equal to end yields one OID. For example, {5,7} returns 5 and leaves
    // {6,7} at the front, and {7,7} returns 7 and leaves nothing.
    if (range.start > range.end) continue;
    // start < end also keeps start + 1 from wrapping when end is the largest OID.
    if (range.start < range.end) oids_.push_front(OidRange{range.start + 1, range.end});
    return range.start;
  }
  // Empty once every range has been used up or dropped.
  return std::nullopt;
}

}  // namespace tarn::types::lob
