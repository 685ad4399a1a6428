#include "probe/bundle/registry.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/directory.h"
#include "probe/bundle/bundle.h"
#include "probe/bundle/version_order.h"

namespace drevix::probe {
namespace {

// Levels below a folder that are searched: the folder's own entries are
// level 1, so Applications/Suite/Tools/Tool.app is the deepest found.
constexpr int kSearchDepth = 3;

bool endsWithAppIgnoringCase(std::string_view name) {
  constexpr std::string_view kSuffix = ".app";
  return name.size() >= kSuffix.size() && sameIgnoringCase(name.substr(name.size() - kSuffix.size()), kSuffix);
}

// Appends the bundle directories under `dir`, depth first. lstat keeps links
// out: a linked directory is neither searched nor taken as a bundle, and a
// bundle is never searched for bundles inside it.
void collectCandidates(const std::string& dir, int levelsLeft, std::vector<std::string>& out) {
  for (const std::string& name : sortedNames(dir)) {
    std::string path = dir == "/" ? "/" + name : dir + "/" + name;
    struct stat status;
    if (lstat(path.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) continue;
    if (endsWithAppIgnoringCase(name)) {
      out.push_back(path);
    } else if (levelsLeft > 1) {
      collectCandidates(path, levelsLeft - 1, out);
    }
  }
}

std::string_view baseName(std::string_view path) { return path.substr(path.rfind('/') + 1); }

struct Query {
  const Text* bundleIdentifier;
  const Text* name;
};

struct Match {
  std::string path;
  std::string version;  // empty when the bundle has none with text
};

// The candidate's version when it answers the query. The name is checked
// first so that the Info.plist of a bundle with another name is never read.
std::optional<std::string> matchingVersion(const std::string& path, const Query& query) {
  if (query.name != nullptr && !sameIgnoringCase(baseName(path), textBytes(*query.name))) return std::nullopt;
  LocationPtr location = makeDirectoryLocation(path);
  BundlePtr bundle = location ? makeBundle(*location) : nullptr;
  if (!bundle) return std::nullopt;
  if (query.bundleIdentifier != nullptr) {
    const InfoValue* identifier = infoValue(*bundle, "CFBundleIdentifier");
    const std::string* text = identifier != nullptr ? valueString(*identifier) : nullptr;
    if (text == nullptr || !sameIgnoringCase(*text, textBytes(*query.bundleIdentifier))) return std::nullopt;
  }
  const InfoValue* version = infoValue(*bundle, "CFBundleVersion");
  std::optional<std::string> text = version != nullptr ? valueText(*version) : std::nullopt;
  return text.value_or(std::string());
}

std::string joinPath(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

ApplicationFolders standardApplicationFolders(const std::string& home) {
  ApplicationFolders folders = {"/Applications", "/System/Applications", "/Network/Applications"};
  if (!home.empty()) folders.push_back(joinPath(home, "Applications"));
  return folders;
}

RegistryAnswer findApplication(const ApplicationFolders& folders, const Text* bundleIdentifier, const Text* name) {
  RegistryAnswer answer;
  if (bundleIdentifier == nullptr && name == nullptr) return answer;
  const Query query{bundleIdentifier, name};
  std::optional<Match> best;
  for (const std::string& folder : folders) {
    std::vector<std::string> candidates;
    collectCandidates(folder, kSearchDepth, candidates);
    for (std::string& path : candidates) {
      std::optional<std::string> version = matchingVersion(path, query);
      if (!version) continue;
      // Only a strictly newer copy displaces one found earlier.
      if (!best || compareVersions(*version, best->version) > 0) best = Match{std::move(path), std::move(*version)};
    }
  }
  if (!best) return answer;
  answer.location = makeDirectoryLocation(best->path);
  if (answer.location) answer.status = kRegistryFound;
  return answer;
}

}  // namespace drevix::probe
