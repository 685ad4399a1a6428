/*
 * Finds AppStream components in the data directories and works out the version their releases
 * give. Lookups go one of two ways: they try file names built from the ID asked for, or they list
 * the .xml files and test raw bytes, so that only likely ones are parsed. Either way the parsed
 * component decides, since a file's name or a mention of the ID proves nothing. Results follow the
 * order of the data directories, then metainfo before appdata. A file that cannot be read or
 * parsed is passed over and the search goes on.
 */
#include "probe/desktop/metainfo_search.h"

#include <algorithm>
#include <utility>

#include "common/directory.h"
#include "common/regular_file.h"
#include "probe/desktop/shared_scan.h"
#include "probe/text/byte_search.h"

namespace drevix::probe {
namespace {

constexpr const char* kAppStreamFolders[] = {"metainfo", "appdata"};
constexpr const char* kAppStreamSuffixes[] = {".metainfo.xml", ".appdata.xml"};

// Nothing for a file that cannot be read as well as for one that does not parse, so callers can
// try guessed names without first asking whether they exist.
std::optional<Component> readComponent(const std::string& path) {
  std::optional<std::string> bytes = readRegularFile(path, kMaxMetainfoSize);
  return bytes ? parseComponent(*bytes) : std::nullopt;
}

// The component's own releases and those of its release file beside it.
std::vector<Release> releasesOf(const LocatedComponent& located) {
  std::vector<Release> releases = located.component.releases;
  const std::string file =
      located.dataDirectory + "/metainfo/releases/" + located.component.id + ".releases.xml";
  // The ID becomes part of a file name. One with a slash would name a path in some other folder,
  // so only the component's own releases count then.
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

// For the entry org.gnome.Mines.desktop this accepts the ID org.gnome.Mines.desktop, the ID
// org.gnome.Mines, or any component that lists the entry as a launchable. Case matters in all
// three.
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
        // The folder's own spelling is kept, because the file is opened by it. Names that differ
        // only in case are all returned.
        names.push_back(name);
        break;
      }
    }
  }
  return names;
}

struct MetainfoFile {
  std::string path;
  // Points into the vector given to metainfoFiles, which must outlive the list and stay unchanged.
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
    // `take` may move from the component, which is dropped after the call either way.
    if (component && take(std::move(*component), *file.dataDirectory)) return;
  }
}

// Most metainfo files show their component's ID in their first few hundred
// bytes; a file is read on only when they do not, or show one of the IDs
// sought.
constexpr size_t kMetainfoHead = 4096;

// Ignores case as the final hasId check in componentsWithIdAnywhere does; a stricter test here
// would lose files that check accepts.
bool isOneOf(std::string_view id, const std::vector<std::string_view>& ids) {
  return std::any_of(ids.begin(), ids.end(), [id](std::string_view one) { return sameIgnoringCase(id, one); });
}

// The raw bytes of each of `files` whose component may have one of `ids`
// (mayHaveId), and nothing for the others.
std::vector<std::optional<std::string>> passingFiles(const std::vector<MetainfoFile>& files,
                                                     const std::vector<std::string_view>& ids) {
  // One slot for each file: the two threads write to different elements and need no lock, and the
  // result keeps the order of `files`.
  std::vector<std::optional<std::string>> passing(files.size());
  auto scan = [&](size_t begin, size_t end) {
    // Made inside the lambda so that each thread has a reader of its own.
    RegularFileReader reader;
    for (size_t i = begin; i < end; ++i) {
      if (!reader.open(files[i].path, kMaxMetainfoSize) || !reader.readFirst(kMetainfoHead)) {
        continue;
      }
      // A file that ends within the head is complete already and goes straight to mayHaveId. A
      // longer one is dropped here only if its head shows an ID that is not sought; with no ID in
      // view the rest must be read.
      if (!reader.whole()) {
        const std::optional<std::string_view> id = plainComponentId(reader.bytes());
        if (id && !isOneOf(*id, ids)) continue;
        if (!reader.readAll()) continue;
      }
      // Copied because the reader goes on to the next file.
      if (mayHaveId(reader.bytes(), ids)) passing[i] = std::string(reader.bytes());
    }
  };
  // With 100 files this thread takes 0 to 49 and a second one 50 to 99; below 64 this thread takes
  // them all. Both are done when the call returns.
  scanShared(files.size(), scan);
  return passing;
}

}  // namespace

std::optional<std::string> newestVersion(const LocatedComponent& located) {
  // newestRelease gives a pointer, so the releases stay in a local until the version is copied
  // out.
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
        // All guessed names in all directories come before the full scan, so a file named after
        // the entry in the last directory wins over a mere mention in the first.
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
  // The suffix is taken off before it is added, so a `wanted` that already has it does not get it
  // twice.
  const std::string withSuffix = std::string(withoutDesktopSuffix(wanted)) + std::string(kDesktopSuffix);
  return same(component.id, wanted, compare) || same(component.id, withSuffix, compare) ||
         same(component.id, withoutDesktopSuffix(wanted), compare);
}

std::vector<LocatedComponent> componentsNamedAfter(const std::vector<std::string>& dataDirectories,
                                                   std::string_view wanted, Compare compare) {
  // htop.desktop gives two stems and so four file names: htop.desktop and htop, each with
  // .metainfo.xml and .appdata.xml.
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
  // These are views into `wanted` and `withSuffix`, so both must live until the scan is over.
  const std::vector<std::string_view> ids = {wanted, withSuffix, withoutDesktopSuffix(wanted)};
  const std::vector<MetainfoFile> files = metainfoFiles(dataDirectories);
  const std::vector<std::optional<std::string>> passing = passingFiles(files, ids);
  std::vector<LocatedComponent> found;
  // `passing` runs parallel to `files`, so index i leads back to the data directory. Parsing
  // happens here, on the calling thread, in search order.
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
