/*
 * Searches the status text for the package's own line, then reads fields from the paragraph
 * starting there. A paragraph that fails a test is passed over and the search goes on, so the
 * first to pass them all gives the version.
 */
#include "probe/desktop/dpkg_status.h"

#include "probe/text/byte_search.h"

namespace drevix::probe {
namespace {

std::string_view trimmed(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The value of the field `name` in `paragraph`, or nothing when it has
// none. Field names are matched as dpkg writes them.
std::optional<std::string_view> field(std::string_view paragraph, std::string_view name) {
  for (size_t at = 0; at < paragraph.size();) {
    size_t end = paragraph.find('\n', at);
    if (end == std::string_view::npos) end = paragraph.size();
    const std::string_view line = paragraph.substr(at, end - at);
    // The size test keeps the index in range; the colon stops "Version" from matching a longer
    // field name that begins with it.
    if (line.size() > name.size() && line.starts_with(name) && line[name.size()] == ':') {
      return trimmed(line.substr(name.size() + 1));
    }
    at = end + 1;
  }
  return std::nullopt;
}

// Status: WANT FLAG STATE.
bool isInstalled(std::string_view status) {
  return status == "install ok installed" || status == "hold ok installed" ||
         status == "install ok triggers-pending" || status == "hold ok triggers-pending" ||
         status == "install ok triggers-awaited" || status == "hold ok triggers-awaited";
}

}  // namespace

std::optional<std::string> installedVersion(std::string_view status, std::string_view package,
                                            std::string_view architecture) {
  // The closing newline keeps "vim" from matching "Package: vim-common".
  const std::string line = "Package: " + std::string(package) + "\n";
  for (size_t at = findBytes(status, line); at != std::string_view::npos; at = findBytes(status, line, at + 1)) {
    if (at > 0 && status[at - 1] != '\n') continue;
    const size_t end = findBytes(status, "\n\n", at);
    // The + 1 keeps the last line's newline. Fields above the Package line would not be seen.
    const std::string_view paragraph = status.substr(at, end == std::string_view::npos ? end : end - at + 1);
    const std::optional<std::string_view> state = field(paragraph, "Status");
    if (!state || !isInstalled(*state)) continue;
    // A paragraph without an Architecture compares unequal and is skipped too. Another paragraph
    // of the same name may still match.
    if (!architecture.empty() && field(paragraph, "Architecture") != architecture) continue;
    const std::optional<std::string_view> version = field(paragraph, "Version");
    if (!version || version->empty()) continue;
    return std::string(*version);
  }
  return std::nullopt;
}

}  // namespace drevix::probe
