#include "probe/desktop/appstream.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

#include "common/utc_time.h"
#include "probe/desktop/glib_handles.h"
#include "probe/text/byte_search.h"
#include "probe/text/text.h"

namespace drevix::probe {
namespace {

enum class Document { kComponent, kReleases };

struct ParseState {
  Document document = Document::kComponent;
  size_t depth = 0;
  std::string parents[3];  // element names at depths 1 and 2 (index 0 unused)
  Component component;
  bool collecting = false;  // inside <id> or a desktop launchable
  bool collectingId = false;
  std::string text;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Digits only, at most 18 of them: no overflow.
std::optional<int64_t> parseDigits(std::string_view digits) {
  if (digits.empty() || digits.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : digits) {
    if (!isDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// A fixed-width number at `at` within `text`, in [low, high].
std::optional<int64_t> field(std::string_view text, size_t at, size_t width, int64_t low, int64_t high) {
  // Subtracting from the size instead of adding to `at` cannot wrap, and the first test keeps
  // substr from throwing.
  if (at > text.size() || width > text.size() - at) return std::nullopt;
  std::optional<int64_t> value = parseDigits(text.substr(at, width));
  if (!value || *value < low || *value > high) return std::nullopt;
  return value;
}

std::string_view trimmed(std::string_view text) {
  const char* kSpace = " \t\r\n";
  size_t begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// A byte that may go on an element's name.
bool isNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || static_cast<unsigned char>(c) >= 0x80;
}

// Where the text of the element whose name ends at `at` begins, past its
// attributes (a quoted value may hold '>'); nothing for another element
// whose name only begins alike, an empty element, or a tag that does not end.
// `unsure` is set where the tag holds a control byte (a NUL, say): the
// parser may then read the tag otherwise than these bytes show.
std::optional<size_t> tagEnd(std::string_view xml, size_t at, bool& unsure) {
  if (at >= xml.size() || isNameByte(xml[at])) return std::nullopt;
  const size_t start = at;
  for (; at < xml.size(); ++at) {
    const char c = xml[at];
    if (c == '"' || c == '\'') {
      at = xml.find(c, at + 1);
      if (at == std::string_view::npos) break;
    } else if (c == '>') {
      break;
    }
  }
  const std::string_view tag = xml.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start);
  unsure = std::any_of(tag.begin(), tag.end(), [](char b) {
    return static_cast<unsigned char>(b) < 0x20 && b != '\t' && b != '\n' && b != '\r';
  });
  if (at == std::string_view::npos || at >= xml.size()) return std::nullopt;
  return xml[at - 1] == '/' ? std::nullopt : std::optional<size_t>(at + 1);
}

bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 && !isXmlSpace(c); }

// Where the parser ends the name that starts at `at`.
size_t nameEnd(std::string_view xml, size_t at) {
  while (at < xml.size() && !isXmlSpace(xml[at]) && xml[at] != '=' && xml[at] != '/' && xml[at] != '>') ++at;
  return at;
}

size_t pastSpaces(std::string_view xml, size_t at) {
  while (at < xml.size() && isXmlSpace(xml[at])) ++at;
  return at;
}

// Past the attributes of the start tag whose name ends at `at`: where its
// text begins, and whether the tag is an empty element; nothing for a tag
// the bytes do not finish or the parser refuses. A quoted value ends at its
// own quote, whatever it holds.
std::optional<size_t> pastAttributes(std::string_view xml, size_t at, bool& empty) {
  for (;;) {
    at = pastSpaces(xml, at);
    if (at >= xml.size()) return std::nullopt;
    if (xml[at] == '>') {
      empty = false;
      return at + 1;
    }
    if (xml[at] == '/') {
      empty = true;
      return at + 1 < xml.size() && xml[at + 1] == '>' ? std::optional<size_t>(at + 2) : std::nullopt;
    }
    if (xml[at] == '=') return std::nullopt;
    at = pastSpaces(xml, nameEnd(xml, at));
    if (at >= xml.size() || xml[at] != '=') return std::nullopt;
    at = pastSpaces(xml, at + 1);
    if (at >= xml.size() || (xml[at] != '"' && xml[at] != '\'')) return std::nullopt;
    const size_t close = xml.find(xml[at], at + 1);
    if (close == std::string_view::npos) return std::nullopt;
    at = close + 1;
  }
}

// The strings belong to GMarkup and last only for the callback, so callers copy what they keep.
const char* attribute(const gchar** names, const gchar** values, const char* wanted) {
  for (size_t i = 0; names[i] != nullptr; ++i) {
    if (std::strcmp(names[i], wanted) == 0) return values[i];
  }
  return nullptr;
}

void addRelease(ParseState& state, const gchar** names, const gchar** values) {
  const char* version = attribute(names, values, "version");
  if (version == nullptr) return;
  Release release{version, std::nullopt};
  if (const char* type = attribute(names, values, "type")) {
    const std::string_view kind = trimmed(type);
    release.prerelease = kind == "development" || kind == "snapshot";
  }
  if (const char* timestamp = attribute(names, values, "timestamp")) release.time = parseDigits(trimmed(timestamp));
  // A timestamp that is missing or not plain digits falls back to the date; if that fails too, the
  // release stays without a time.
  if (!release.time) {
    if (const char* date = attribute(names, values, "date")) release.time = parseReleaseDate(trimmed(date));
  }
  state.component.releases.push_back(std::move(release));
}

void fail(GError** error, const char* why) { g_set_error_literal(error, G_MARKUP_ERROR, G_MARKUP_ERROR_INVALID_CONTENT, why); }

void startElement(GMarkupParseContext*, const gchar* name, const gchar** names, const gchar** values,
                  gpointer data, GError** error) {
  auto& state = *static_cast<ParseState*>(data);
  const size_t depth = ++state.depth;
  // A set error makes GMarkup stop, so the raised depth need not be undone.
  if (depth > kMaxMetainfoDepth) return fail(error, "nested too deep");
  if (depth < 3) state.parents[depth] = name;
  const std::string_view element(name);
  if (state.document == Document::kReleases) {
    if (depth == 1 && element != "releases") return fail(error, "not a releases document");
    if (depth == 2 && element == "release") addRelease(state, names, values);
    return;
  }
  if (depth == 1 && element != "component") return fail(error, "not a component");
  if (depth == 2 && element == "id") {
    state.collecting = state.collectingId = true;
  } else if (depth == 2 && element == "launchable") {
    const char* type = attribute(names, values, "type");
    state.collecting = type != nullptr && std::strcmp(type, "desktop-id") == 0;
    state.collectingId = false;
  } else if (depth == 3 && state.parents[2] == "releases" && element == "release") {
    addRelease(state, names, values);
  }
  // Without this a second launchable would start with the text of the first.
  state.text.clear();
}

void endElement(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
  auto& state = *static_cast<ParseState*>(data);
  // The depth still counts the closing element here, so the end of a child at depth 3 does not
  // finish the value.
  if (state.collecting && state.depth == 2) {
    std::string value(trimmed(state.text));
    if (!state.collectingId) {
      state.component.desktopLaunchables.push_back(std::move(value));
    } else if (state.component.id.empty()) {
      // The first id that is not blank is kept.
      state.component.id = std::move(value);
    }
    state.collecting = false;
  }
  --state.depth;
}

void text(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
  auto& state = *static_cast<ParseState*>(data);
  // GMarkup may deliver one element's text in several pieces, so it is appended; it need not end
  // in a NUL, hence the length.
  if (state.collecting) state.text.append(text, length);
}

std::optional<ParseState> parse(std::string_view xml, Document document) {
  static const GMarkupParser kParser = {startElement, endElement, text, nullptr, nullptr};
  ParseState state;
  state.document = document;
  // Keeps a pointer to `state`, which is declared first and so outlives the context.
  GlibPtr<GMarkupParseContext> context(
      g_markup_parse_context_new(&kParser, G_MARKUP_TREAT_CDATA_AS_TEXT, &state, nullptr));
  // GMarkup takes a signed length.
  if (xml.size() > kMaxMetainfoSize) return std::nullopt;
  // The end_parse call reports elements left open and an empty document, which the first call
  // alone accepts.
  if (!g_markup_parse_context_parse(context.get(), xml.data(), static_cast<gssize>(xml.size()), nullptr) ||
      !g_markup_parse_context_end_parse(context.get(), nullptr)) {
    return std::nullopt;
  }
  return state;
}

}  // namespace

std::optional<Component> parseComponent(std::string_view xml) {
  std::optional<ParseState> state = parse(xml, Document::kComponent);
  if (!state) return std::nullopt;
  return std::move(state->component);
}

std::optional<std::vector<Release>> parseReleases(std::string_view xml) {
  std::optional<ParseState> state = parse(xml, Document::kReleases);
  if (!state) return std::nullopt;
  return std::move(state->component.releases);
}

std::optional<int64_t> parseReleaseDate(std::string_view date) {
  std::optional<int64_t> year = field(date, 0, 4, 0, 9999);
  std::optional<int64_t> month = field(date, 5, 2, 1, 12);
  std::optional<int64_t> day = field(date, 8, 2, 1, 31);
  if (!year || !month || !day || date[4] != '-' || date[7] != '-') return std::nullopt;
  int64_t seconds = daysFromCivil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400;
  if (date.size() == 10) return seconds;
  std::optional<int64_t> hour = field(date, 11, 2, 0, 23);
  std::optional<int64_t> minute = field(date, 14, 2, 0, 59);
  if ((date[10] != 'T' && date[10] != ' ') || !hour || !minute || date[13] != ':') return std::nullopt;
  seconds += *hour * 3600 + *minute * 60;
  size_t at = 16;
  if (at < date.size() && date[at] == ':') {
    std::optional<int64_t> second = field(date, at + 1, 2, 0, 60);
    if (!second) return std::nullopt;
    seconds += *second;
    at += 3;
  }
  std::string_view zone = date.substr(at);
  if (zone.empty() || zone == "Z") return seconds;
  if (zone[0] != '+' && zone[0] != '-') return std::nullopt;
  std::optional<int64_t> zoneHours = field(zone, 1, 2, 0, 23);
  std::optional<int64_t> zoneMinutes = zone.size() == 3 ? std::optional<int64_t>(0)
                                       : zone.size() == 6 && zone[3] == ':' ? field(zone, 4, 2, 0, 59)
                                                                            : std::nullopt;
  if (!zoneHours || !zoneMinutes) return std::nullopt;
  const int64_t offset = *zoneHours * 3600 + *zoneMinutes * 60;
  return zone[0] == '+' ? seconds - offset : seconds + offset;
}

const Release* newestRelease(const std::vector<Release>& releases) {
  const Release* newest = nullptr;
  for (const Release& release : releases) {
    if (release.prerelease) continue;
    // The strict comparison keeps the first of equal times, and a release without a time never
    // replaces another. Times none, 100, 100 give the second. The pointer leads into `releases`
    // and holds only while that vector is unchanged.
    if (newest == nullptr || (release.time && (!newest->time || *release.time > *newest->time))) newest = &release;
  }
  return newest;
}

// The bytes are read as the parser tokenizes a document it accepts: blanks
// around the root, processing instructions to the first "?>" after the
// "<?", comments to the first "-->" after the "<!", tags with quoted
// values, text to the next "<". A document the parser refuses has no
// component, so how its bytes are read here does not matter.
std::optional<std::string_view> plainComponentId(std::string_view xml) {
  constexpr size_t npos = std::string_view::npos;
  // Older GLib refuses a byte order mark, newer skips it.
  if (!xml.empty() && xml[0] == '\xef') return std::nullopt;
  size_t depth = 0;
  size_t at = 0;
  for (;;) {
    const size_t open = xml.find('<', at);
    if (open == npos || open + 1 >= xml.size()) return std::nullopt;
    // Only blanks may stand outside the root.
    if (depth == 0 && pastSpaces(xml, at) != open) return std::nullopt;
    at = open + 1;
    const char kind = xml[at];
    if (kind == '?') {
      const size_t end = findBytes(xml, "?>", at);
      if (end == npos) return std::nullopt;
      at = end + 2;
    } else if (kind == '!') {
      // CDATA and declarations are not read here.
      if (!xml.substr(at).starts_with("!--")) return std::nullopt;
      const size_t end = findBytes(xml, "-->", at + 1);
      if (end == npos) return std::nullopt;
      at = end + 3;
    } else if (kind == '/') {
      at = pastSpaces(xml, nameEnd(xml, at + 1));
      if (depth == 0 || at >= xml.size() || xml[at] != '>') return std::nullopt;
      ++at;
      --depth;
    } else {
      if (!((kind >= 'a' && kind <= 'z') || (kind >= 'A' && kind <= 'Z') || kind == '_' || kind == ':')) {
        return std::nullopt;
      }
      const size_t end = nameEnd(xml, at);
      const std::string_view name = xml.substr(at, end - at);
      bool empty = false;
      const std::optional<size_t> content = pastAttributes(xml, end, empty);
      if (!content) return std::nullopt;
      at = *content;
      if (empty) continue;
      ++depth;
      if (depth != 2 || name != "id") continue;
      // The ID's text, up to its end tag: a comment, CDATA or element
      // inside would change what the parser collects.
      const size_t close = xml.find('<', at);
      if (close == npos || close + 1 >= xml.size() || xml[close + 1] != '/') return std::nullopt;
      const std::string_view id = trimmed(xml.substr(at, close - at));
      // A reference or a line end within the ID is read otherwise.
      if (std::any_of(id.begin(), id.end(), [](char c) { return c == '&' || static_cast<unsigned char>(c) < 0x20; })) {
        return std::nullopt;
      }
      at = close;
      // An empty ID leaves the component's to a later one.
      if (id.empty()) continue;
      // A control byte anywhere before: the parser cuts names and text at
      // a NUL, so the tags may not be the ones these bytes show.
      if (std::any_of(xml.begin(), xml.begin() + static_cast<std::ptrdiff_t>(close), isControl)) {
        return std::nullopt;
      }
      return id;
    }
  }
}

bool mayHaveId(std::string_view xml, const std::vector<std::string_view>& ids) {
  if (std::optional<std::string_view> id = plainComponentId(xml)) {
    return std::any_of(ids.begin(), ids.end(), [&id](std::string_view wanted) { return sameIgnoringCase(*id, wanted); });
  }
  constexpr std::string_view kOpen = "<id";
  for (size_t at = findBytes(xml, kOpen); at != std::string_view::npos; at = findBytes(xml, kOpen, at + 1)) {
    bool unsure = false;
    std::optional<size_t> start = tagEnd(xml, at + kOpen.size(), unsure);
    if (unsure) return true;
    if (!start) continue;
    const size_t end = xml.find('<', *start);
    const std::string_view text = xml.substr(*start, end == std::string_view::npos ? end : end - *start);
    // What follows the text is no end tag, or the text holds a reference or
    // a control character (a NUL ends it, line ends may be changed): the
    // parser may read more or other text than the bytes show.
    if (end == std::string_view::npos || !xml.substr(end).starts_with("</")) return true;
    const std::string_view id = trimmed(text);
    if (std::any_of(id.begin(), id.end(), [](char c) { return c == '&' || static_cast<unsigned char>(c) < 0x20; })) {
      return true;
    }
    for (std::string_view wanted : ids) {
      if (sameIgnoringCase(id, wanted)) return true;
    }
  }
  return false;
}

}  // namespace drevix::probe
