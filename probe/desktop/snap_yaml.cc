/*
 * Walks the libyaml event stream of a snap.yaml and returns the first scalar value of its
 * top-level version key. Size and bracket nesting are checked before libyaml sees the text; then a
 * small state machine tracks depth and whether a key or a value comes next. It stops at the
 * answer, so text after the version is never checked.
 */
#include "probe/desktop/snap_yaml.h"

#include <yaml.h>

namespace drevix::probe {
namespace {

struct Parser {
  Parser() { ready = yaml_parser_initialize(&parser) != 0; }
  ~Parser() { yaml_parser_delete(&parser); }
  // A copy would free the same libyaml buffers twice.
  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  yaml_parser_t parser;
  bool ready;
};

// One event, deleted when it goes.
struct Event {
  ~Event() {
    if (valid) yaml_event_delete(&event);
  }
  yaml_event_t event;
  // Stays false until a parse has filled the event, which starts uninitialised and must not be
  // freed before that.
  bool valid = false;
};

bool flowDepthIsSafe(std::string_view yaml) {
  size_t depth = 0;
  for (char c : yaml) {
    if ((c == '[' || c == '{') && ++depth > kMaxSnapYamlFlowDepth) return false;
    // A stray closer at depth 0 is ignored, since the unsigned count would wrap.
    if ((c == ']' || c == '}') && depth > 0) --depth;
  }
  return true;
}

}  // namespace

std::optional<std::string> snapVersion(std::string_view yaml) {
  if (yaml.size() > kMaxSnapYamlSize || !flowDepthIsSafe(yaml)) return std::nullopt;
  Parser owner;
  if (!owner.ready) return std::nullopt;
  // libyaml keeps a pointer to the bytes and copies nothing, so yaml must outlive the parser.
  yaml_parser_set_input_string(&owner.parser, reinterpret_cast<const unsigned char*>(yaml.data()), yaml.size());
  // depth counts open collections: the top-level mapping is depth 1, where
  // scalars alternate between keys and values.
  size_t depth = 0;
  bool expectingKey = true;
  // Set by the version key; the very next event at depth 1 then decides the result.
  bool versionNext = false;
  bool sawTopMapping = false;
  for (;;) {
    Event next;
    if (!yaml_parser_parse(&owner.parser, &next.event)) return std::nullopt;
    next.valid = true;
    const yaml_event_t& event = next.event;
    switch (event.type) {
      case YAML_MAPPING_START_EVENT:
      case YAML_SEQUENCE_START_EVENT:
        if (depth == 0 && (event.type != YAML_MAPPING_START_EVENT || sawTopMapping)) return std::nullopt;
        sawTopMapping = true;
        if (depth == 1) {
          if (versionNext) return std::nullopt;  // the version is no scalar
          expectingKey = true;                   // this collection was a value
        }
        ++depth;
        break;
      case YAML_MAPPING_END_EVENT:
      case YAML_SEQUENCE_END_EVENT:
        // The top-level mapping closed without a version.
        if (--depth == 0) return std::nullopt;
        break;
      case YAML_SCALAR_EVENT:
        // In "apps: {a: {version: 9}}" the inner version comes at depth 3 and is skipped.
        if (depth != 1) break;
        if (versionNext) {
          // Copied before the event is deleted, and never read as a number: 1.10 stays "1.10".
          return std::string(reinterpret_cast<const char*>(event.data.scalar.value), event.data.scalar.length);
        }
        if (expectingKey) {
          versionNext = std::string_view(reinterpret_cast<const char*>(event.data.scalar.value),
                                         event.data.scalar.length) == "version";
        }
        expectingKey = !expectingKey;
        break;
      case YAML_ALIAS_EVENT:
        // Aliases are not resolved: one as the version gives nothing, another just takes its turn
        // as key or value.
        if (depth == 1) {
          if (versionNext) return std::nullopt;
          expectingKey = !expectingKey;
        }
        break;
      case YAML_STREAM_END_EVENT:
      case YAML_DOCUMENT_END_EVENT:
        return std::nullopt;
      default:
        break;
    }
  }
}

}  // namespace drevix::probe
