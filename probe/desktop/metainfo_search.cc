#include "probe/desktop/metainfo_search.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <utility>

#include "common/directory.h"
#include "common/regular_file.h"
#include "probe/text/byte_search.h"

namespace drevix::probe {
namespace {

constexpr const char* kAppStreamFolders[] = {"metainfo", "appdata"};
constexpr const char* kAppStreamSuffixes[] = {".metainfo.xml", ".appdata.xml"};

std::optional<Component> readComponent(const std::string& path) {
  std::optional<std::string> bytes = readRegularFile(path, kMaxMetainfoSize);
  return bytes ? parseComponent(*bytes) : std::nullopt;
}

// The component's own releases and those of its release file beside it.
std::vector<Release> releasesOf(const LocatedComponent& located) {
  std::vector<Release> releases = located.component.releases;
  const std::string file =
      located.dataDirectory + "/metainfo/releases/" + located.component.id + ".releases.xml";
  if (located.component.id.find('/') == std::string::npos) {
    if (std::optional<std::string> bytes = readRegularFile(file, kMaxMetainfoSize)) {
      if (std::optional<std::vector<Release>> external = parseReleases(*bytes)) {
        releases.insert(releases.end(), external->begin(), external->end());
      }
    }
  }
  return releases;
}

bool launches(const Component& component, std::string_view entryId) {
  return std::find(component.desktopLaunchables.begin(), component.desktopLaunchables.end(), entryId) !=
         component.desktopLaunchables.end();
}

bool describes(const Component& component, std::string_view entryId) {
  return launches(component, entryId) || component.id == entryId || component.id == withoutDesktopSuffix(entryId);
}

// The names among `wanted` that `folder` has, as they are or (the folder
// is then listed) ignoring case.
std::vector<std::string> filesNamed(const std::string& folder, const std::vector<std::string>& wanted,
                                    Compare compare) {
  if (compare == Compare::kExact) return wanted;  // reading tells whether each is there
  std::vector<std::string> names;
  for (const std::string& name : sortedNames(folder)) {
    for (const std::string& one : wanted) {
      if (sameIgnoringCase(name, one)) {
        names.push_back(name);
        break;
      }
    }
  }
  return names;
}

struct MetainfoFile {
  std::string path;
  const std::string* dataDirectory;
};

// Every metainfo file of the data directories, in search order.
std::vector<MetainfoFile> metainfoFiles(const std::vector<std::string>& dataDirectories) {
  std::vector<MetainfoFile> files;
  for (const std::string& dataDirectory : dataDirectories) {
    for (const char* folder : kAppStreamFolders) {
      const std::string path = dataDirectory + "/" + folder;
      for (const std::string& name : sortedNames(path)) {
        if (name.ends_with(".xml")) files.push_back({path + "/" + name, &dataDirectory});
      }
    }
  }
  return files;
}

// Parses every metainfo file of the data directories whose raw bytes pass
// `mayMatch`, in order, and hands each component to `take` until it returns
// true (done); each file is read once.
template <typename MayMatch, typename Take>
void scanMetainfoFiles(const std::vector<std::string>& dataDirectories, MayMatch mayMatch, Take take) {
  for (const MetainfoFile& file : metainfoFiles(dataDirectories)) {
    std::optional<std::string> bytes = readRegularFile(file.path, kMaxMetainfoSize);
    if (!bytes || !mayMatch(*bytes)) continue;
    std::optional<Component> component = parseComponent(*bytes);
    if (component && take(std::move(*component), *file.dataDirectory)) return;
  }
}

// From this many files on, a scan that reads them all shares the reading
// with a second thread: a query that misses reads every metainfo file.
constexpr size_t kSharedScanFrom = 64;

// The raw bytes of each of `files` that passes `mayMatch` (which two
// threads may call at once), and nothing for the others.
template <typename MayMatch>
std::vector<std::optional<std::string>> passingFiles(const std::vector<MetainfoFile>& files, const MayMatch& mayMatch) {
  std::vector<std::optional<std::string>> passing(files.size());
  auto scan = [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      std::optional<std::string> bytes = readRegularFile(files[i].path, kMaxMetainfoSize);
      if (bytes && mayMatch(*bytes)) passing[i] = std::move(bytes);
    }
  };
  const size_t half = files.size() / 2;
  std::future<void> other;
  if (files.size() >= kSharedScanFrom) {
    try {
      other = std::async(std::launch::async, scan, half, files.size());
    } catch (const std::system_error&) {
      // One thread reads them all.
    }
  }
  scan(0, other.valid() ? half : files.size());
  if (other.valid()) other.get();
  return passing;
}

}  // namespace

std::optional<std::string> newestVersion(const LocatedComponent& located) {
  std::vector<Release> releases = releasesOf(located);
  const Release* newest = newestRelease(releases);
  if (newest == nullptr) return std::nullopt;
  return newest->version;
}

std::optional<LocatedComponent> componentOfEntry(const std::vector<std::string>& dataDirectories,
                                                 std::string_view entryId) {
  const std::string stem(withoutDesktopSuffix(entryId));
  for (const std::string& dataDirectory : dataDirectories) {
    for (const char* folder : kAppStreamFolders) {
      for (const char* suffix : kAppStreamSuffixes) {
        std::optional<Component> component = readComponent(dataDirectory + "/" + folder + "/" + stem + suffix);
        if (component && describes(*component, entryId)) return LocatedComponent{std::move(*component), dataDirectory};
      }
    }
  }
  std::optional<LocatedComponent> found;
  scanMetainfoFiles(
      dataDirectories, [&stem](const std::string& bytes) { return findBytes(bytes, stem) != std::string::npos; },
      [&](Component&& component, const std::string& dataDirectory) {
        if (!describes(component, entryId)) return false;
        found = LocatedComponent{std::move(component), dataDirectory};
        return true;
      });
  return found;
}

bool hasId(const Component& component, std::string_view wanted, Compare compare) {
  const std::string withSuffix = std::string(withoutDesktopSuffix(wanted)) + std::string(kDesktopSuffix);
  return same(component.id, wanted, compare) || same(component.id, withSuffix, compare) ||
         same(component.id, withoutDesktopSuffix(wanted), compare);
}

std::vector<LocatedComponent> componentsNamedAfter(const std::vector<std::string>& dataDirectories,
                                                   std::string_view wanted, Compare compare) {
  std::vector<std::string> stems = {std::string(wanted)};
  if (wanted.ends_with(kDesktopSuffix)) stems.emplace_back(withoutDesktopSuffix(wanted));
  std::vector<std::string> fileNames;
  for (const std::string& stem : stems) {
    for (const char* suffix : kAppStreamSuffixes) fileNames.push_back(stem + suffix);
  }
  std::vector<LocatedComponent> found;
  for (const std::string& dataDirectory : dataDirectories) {
    for (const char* folder : kAppStreamFolders) {
      const std::string path = dataDirectory + "/" + folder;
      for (const std::string& fileName : filesNamed(path, fileNames, compare)) {
        std::optional<Component> component = readComponent(path + "/" + fileName);
        if (component && hasId(*component, wanted, compare)) found.push_back({std::move(*component), dataDirectory});
      }
    }
  }
  return found;
}

std::vector<LocatedComponent> componentsWithIdAnywhere(const std::vector<std::string>& dataDirectories,
                                                       std::string_view wanted) {
  const std::string withSuffix = std::string(withoutDesktopSuffix(wanted)) + std::string(kDesktopSuffix);
  const std::vector<std::string_view> ids = {wanted, withSuffix, withoutDesktopSuffix(wanted)};
  const std::vector<MetainfoFile> files = metainfoFiles(dataDirectories);
  const std::vector<std::optional<std::string>> passing =
      passingFiles(files, [&ids](const std::string& bytes) { return mayHaveId(bytes, ids); });
  std::vector<LocatedComponent> found;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!passing[i]) continue;
    std::optional<Component> component = parseComponent(*passing[i]);
    if (component && hasId(*component, wanted, Compare::kIgnoringCase)) {
      found.push_back({std::move(*component), *files[i].dataDirectory});
    }
  }
  return found;
}

}  // namespace drevix::probe
