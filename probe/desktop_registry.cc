// The registry of a Linux desktop: desktop entries found by their desktop
// file IDs, through AppStream components, Flatpak's X-Flatpak key or a
// snap's name, and answered from the entry, the Flatpak deployment, the
// snap's mount or the AppStream releases. Only what a query needs is read:
// the folders are listed, and a file is parsed once its name or a look at
// its raw bytes says it may match.
#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "probe/appstream.h"
#include "probe/desktop_entry.h"
#include "probe/desktop_index.h"
#include "probe/files.h"
#include "probe/flatpak_deploy.h"
#include "probe/platform.h"
#include "probe/program_lookup.h"
#include "probe/snap_yaml.h"

namespace drevix::probe {
namespace {

constexpr std::string_view kDesktopSuffix = ".desktop";
constexpr const char* kAppStreamFolders[] = {"metainfo", "appdata"};
constexpr const char* kAppStreamSuffixes[] = {".metainfo.xml", ".appdata.xml"};

enum class Compare { kExact, kIgnoringCase };

bool same(std::string_view a, std::string_view b, Compare compare) {
  return compare == Compare::kExact ? a == b : sameIgnoringCase(a, b);
}

std::string_view withoutDesktopSuffix(std::string_view id) {
  return id.ends_with(kDesktopSuffix) ? id.substr(0, id.size() - kDesktopSuffix.size()) : id;
}

std::string lowered(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = lowerAscii(c);
  return lower;
}

// The stretches of `name` that any writer of a key file leaves as they are
// (escapes stand for blanks, line ends and backslashes), in lower case: a
// Name line without one of them, in any case, cannot hold the name.
std::vector<std::string> plainStretches(std::string_view name) {
  std::vector<std::string> stretches;
  size_t at = 0;
  while (at < name.size()) {
    size_t end = name.find_first_of(" \t\r\n\\", at);
    if (end == std::string_view::npos) end = name.size();
    if (end > at) stretches.push_back(lowered(name.substr(at, end - at)));
    at = end + 1;
  }
  return stretches;
}

// The values of the lines "KEY = value" in the raw bytes of a key file
// (blanks before the key and around the sign as its reader allows them),
// one after the other to `visit` until it returns true.
template <typename Visit>
bool anyValueOf(std::string_view bytes, std::string_view key, Visit visit) {
  for (size_t at = bytes.find(key); at != std::string_view::npos; at = bytes.find(key, at + 1)) {
    size_t lineStart = at;
    while (lineStart > 0 && (bytes[lineStart - 1] == ' ' || bytes[lineStart - 1] == '\t')) --lineStart;
    if (lineStart > 0 && bytes[lineStart - 1] != '\n') continue;
    const size_t sign = bytes.find_first_not_of(" \t", at + key.size());
    if (sign == std::string_view::npos || bytes[sign] != '=') continue;
    const size_t end = bytes.find('\n', sign);
    if (visit(bytes.substr(sign + 1, end == std::string_view::npos ? end : end - sign - 1))) return true;
  }
  return false;
}

// Whether some Name or X-AppImage-Old-Name line of the raw entry holds
// every stretch: a look at those few lines instead of a parse.
bool mayHoldName(std::string_view bytes, const std::vector<std::string>& stretches) {
  const auto holdsAll = [&stretches](std::string_view value) {
    const std::string lower = lowered(value);
    return std::all_of(stretches.begin(), stretches.end(),
                       [&lower](const std::string& stretch) { return lower.find(stretch) != lower.npos; });
  };
  return anyValueOf(bytes, "Name", holdsAll) || anyValueOf(bytes, "X-AppImage-Old-Name", holdsAll);
}

// One line of text without controls that fits the buffer with its NUL.
bool writeLine(const std::optional<std::string>& text, char* buffer, size_t size) {
  if (!text || text->size() >= size || !holdsNoControls(*text)) return false;
  std::memcpy(buffer, text->c_str(), text->size() + 1);
  return true;
}

// ---- AppStream -------------------------------------------------------------

// A component and the data directory whose metainfo/ or appdata/ held it.
struct LocatedComponent {
  Component component;
  std::string dataDirectory;
};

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

std::optional<std::string> newestVersion(const LocatedComponent& located) {
  std::vector<Release> releases = releasesOf(located);
  const Release* newest = newestRelease(releases);
  if (newest == nullptr) return std::nullopt;
  return newest->version;
}

bool launches(const Component& component, std::string_view entryId) {
  return std::find(component.desktopLaunchables.begin(), component.desktopLaunchables.end(), entryId) !=
         component.desktopLaunchables.end();
}

bool describes(const Component& component, std::string_view entryId) {
  return launches(component, entryId) || component.id == entryId || component.id == withoutDesktopSuffix(entryId);
}

// The component of the entry `entryId` in the data directories: first in
// files named after the entry, else in any metainfo file that mentions it.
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
  for (const std::string& dataDirectory : dataDirectories) {
    for (const char* folder : kAppStreamFolders) {
      const std::string path = dataDirectory + "/" + folder;
      for (const std::string& name : sortedNames(path)) {
        if (!name.ends_with(".xml")) continue;
        std::optional<std::string> bytes = readRegularFile(path + "/" + name, kMaxMetainfoSize);
        if (!bytes || bytes->find(stem) == std::string::npos) continue;
        std::optional<Component> component = parseComponent(*bytes);
        if (component && describes(*component, entryId)) return LocatedComponent{std::move(*component), dataDirectory};
      }
    }
  }
  return std::nullopt;
}

// ---- Applications --------------------------------------------------------

}  // namespace

struct DesktopApplication {
  enum class Kind { kEntry, kFlatpak, kSnap, kAppImage };
  Kind kind = Kind::kEntry;
  std::string id;  // the desktop file ID
  DesktopEntry entry;
  std::string dataDirectory;  // where the entry is
  std::string snapName;
  std::optional<LocatedComponent> component;  // the one that led to the entry
  DesktopRoots roots;
};

void DesktopApplicationDeleter::operator()(DesktopApplication* application) const { delete application; }

namespace {

using Kind = DesktopApplication::Kind;

// A snap's entry is SNAP_APP.desktop; a parallel instance's is
// SNAP+KEY_APP.desktop, mounted as SNAP_KEY.
std::string snapNameOf(std::string_view id) {
  std::string_view stem = withoutDesktopSuffix(id);
  std::string name(stem.substr(0, stem.find('_')));
  std::replace(name.begin(), name.end(), '+', '_');
  return name;
}

std::optional<std::string> flatpakDeployment(const DesktopApplication& application) {
  const std::string& appId = *application.entry.flatpakId;
  // The installation whose exports hold the entry, else the first that has
  // the application.
  for (const std::string& installation : application.roots.flatpakInstallations) {
    if (application.dataDirectory == installation + "/exports/share") return activeDeployment(installation, appId);
  }
  for (const std::string& installation : application.roots.flatpakInstallations) {
    if (std::optional<std::string> deployment = activeDeployment(installation, appId)) return deployment;
  }
  return std::nullopt;
}

std::optional<std::string> flatpakVersion(const DesktopApplication& application) {
  std::optional<std::string> deployment = flatpakDeployment(application);
  if (!deployment) return std::nullopt;
  if (std::optional<std::string> record = readRegularFile(*deployment + "/deploy", kMaxDeployRecordSize)) {
    if (std::optional<std::string> version = deployAppdataVersion(*record)) return version;
  }
  // The metainfo the application carries, then any the data directories have.
  const std::string share = *deployment + "/files/share";
  if (std::optional<LocatedComponent> own = componentOfEntry({share}, *application.entry.flatpakId + ".desktop")) {
    return newestVersion(*own);
  }
  std::optional<LocatedComponent> component = componentOfEntry(application.roots.dataDirectories, application.id);
  return component ? newestVersion(*component) : std::nullopt;
}

// /snap/NAME/current -> REVISION, as snapd links it.
std::optional<std::string> snapRevision(const DesktopApplication& application) {
  if (!isPlainName(application.snapName)) return std::nullopt;
  const std::string mount = application.roots.snapMounts + "/" + application.snapName;
  std::optional<std::string> target = readLink(mount + "/current");
  if (!target) return std::nullopt;
  const bool absolute = target->front() == '/';
  if (!absolute && !isPlainName(*target)) return std::nullopt;
  std::string revision = absolute ? *target : mount + "/" + *target;
  if (!isDirectory(revision)) return std::nullopt;
  return revision;
}

std::optional<std::string> snapVersionOf(const DesktopApplication& application) {
  std::optional<std::string> revision = snapRevision(application);
  if (!revision) return std::nullopt;
  std::optional<std::string> yaml = readRegularFile(*revision + "/meta/snap.yaml", kMaxSnapYamlSize);
  return yaml ? snapVersion(*yaml) : std::nullopt;
}

std::optional<std::string> programPath(const DesktopApplication& application) {
  const DesktopEntry& entry = application.entry;
  std::optional<std::string> program = entry.tryExec ? entry.tryExec : entry.exec ? execProgram(*entry.exec) : std::nullopt;
  return program ? findProgram(*program, application.roots.programDirectories) : std::nullopt;
}

std::optional<std::string> entryVersion(const DesktopApplication& application) {
  if (application.component) return newestVersion(*application.component);
  std::optional<LocatedComponent> component = componentOfEntry(application.roots.dataDirectories, application.id);
  return component ? newestVersion(*component) : std::nullopt;
}

// ---- The search ----------------------------------------------------------

// A look at an entry file's raw bytes: false only when it cannot match.
using RawTest = std::function<bool(std::string_view)>;
using EntryTest = std::function<bool(const DesktopEntry&)>;

struct Resolved {
  const EntryFile* file;
  DesktopEntry entry;
};

class Search {
 public:
  Search(const DesktopRoots& roots, const Text* name) : roots_(roots), index_(roots.dataDirectories) {
    if (name != nullptr) {
      name_ = textBytes(*name);
      nameStretches_ = plainStretches(*name_);
    }
  }

  DesktopApplicationPtr byName() {
    for (const std::string& id : index_.ordered()) {
      if (DesktopApplicationPtr application = candidate(id, nullptr, nullptr)) return application;
    }
    return nullptr;
  }

  DesktopApplicationPtr byIdentifier(std::string_view wanted) {
    for (Compare compare : {Compare::kExact, Compare::kIgnoringCase}) {
      if (DesktopApplicationPtr found = byEntryId(wanted, compare)) return found;
      if (DesktopApplicationPtr found = byComponent(wanted, compare)) return found;
      if (DesktopApplicationPtr found = byFlatpakId(wanted, compare)) return found;
      if (DesktopApplicationPtr found = bySnapName(wanted, compare)) return found;
    }
    return nullptr;
  }

 private:
  // IDs equal to `id`: the exact one, or those equal only ignoring case.
  std::vector<std::string> idsLike(std::string_view id, Compare compare) const {
    if (compare == Compare::kExact) {
      if (index_.files(id) != nullptr) return {std::string(id)};
      return {};
    }
    std::vector<std::string> ids;
    for (const std::string& known : index_.ordered()) {
      if (known != id && sameIgnoringCase(known, id)) ids.push_back(known);
    }
    return ids;
  }

  DesktopApplicationPtr byEntryId(std::string_view wanted, Compare compare) {
    const bool hasSuffix = wanted.size() >= kDesktopSuffix.size() &&
                           same(wanted.substr(wanted.size() - kDesktopSuffix.size()), kDesktopSuffix, compare);
    const std::string id = hasSuffix ? std::string(wanted) : std::string(wanted) + ".desktop";
    for (const std::string& known : idsLike(id, compare)) {
      if (DesktopApplicationPtr application = candidate(known, nullptr, nullptr)) return application;
    }
    return nullptr;
  }

  DesktopApplicationPtr byComponent(std::string_view wanted, Compare compare) {
    for (LocatedComponent& located : componentsWithId(wanted, compare)) {
      // The component was found; its launchable is followed as the ID
      // asked for is, exactly and then ignoring case.
      for (const std::string& launchable : located.component.desktopLaunchables) {
        for (Compare launchableCompare : {Compare::kExact, Compare::kIgnoringCase}) {
          for (const std::string& id : idsLike(launchable, launchableCompare)) {
            if (DesktopApplicationPtr application = candidate(id, nullptr, nullptr, &located)) return application;
          }
        }
      }
    }
    return nullptr;
  }

  DesktopApplicationPtr byFlatpakId(std::string_view wanted, Compare compare) {
    const RawTest mentionsFlatpak = [](std::string_view bytes) { return bytes.find("X-Flatpak=") != bytes.npos; };
    const EntryTest hasId = [&](const DesktopEntry& entry) {
      return entry.flatpakId && same(*entry.flatpakId, wanted, compare);
    };
    for (const std::string& id : index_.ordered()) {
      if (DesktopApplicationPtr application = candidate(id, mentionsFlatpak, hasId)) return application;
    }
    return nullptr;
  }

  DesktopApplicationPtr bySnapName(std::string_view wanted, Compare compare) {
    for (const std::string& id : index_.ordered()) {
      const std::vector<EntryFile>& files = *index_.files(id);
      const bool inSnapFolder = std::any_of(files.begin(), files.end(), [&](const EntryFile& file) {
        return roots_.dataDirectories[file.dataDirectory] == roots_.snapDesktop;
      });
      if (!inSnapFolder || !same(snapNameOf(id), wanted, compare)) continue;
      DesktopApplicationPtr application = candidate(id, nullptr, nullptr);
      if (application && application->kind == Kind::kSnap) return application;
    }
    return nullptr;
  }

  // Components named after `wanted` whose ID is `wanted` or `wanted`.desktop.
  std::vector<LocatedComponent> componentsWithId(std::string_view wanted, Compare compare) const {
    std::vector<std::string> stems = {std::string(wanted)};
    if (wanted.ends_with(kDesktopSuffix)) stems.emplace_back(withoutDesktopSuffix(wanted));
    std::vector<std::string> fileNames;
    for (const std::string& stem : stems) {
      for (const char* suffix : kAppStreamSuffixes) fileNames.push_back(stem + suffix);
    }
    const std::string withSuffix = std::string(withoutDesktopSuffix(wanted)) + ".desktop";
    std::vector<LocatedComponent> found;
    for (const std::string& dataDirectory : roots_.dataDirectories) {
      for (const char* folder : kAppStreamFolders) {
        const std::string path = dataDirectory + "/" + folder;
        for (const std::string& fileName : filesNamed(path, fileNames, compare)) {
          std::optional<Component> component = readComponent(path + "/" + fileName);
          if (!component) continue;
          if (same(component->id, wanted, compare) || same(component->id, withSuffix, compare) ||
              same(component->id, withoutDesktopSuffix(wanted), compare)) {
            found.push_back({std::move(*component), dataDirectory});
          }
        }
      }
    }
    return found;
  }

  // The names among `wanted` that `folder` has, as they are or (the folder
  // is then listed) ignoring case.
  static std::vector<std::string> filesNamed(const std::string& folder, const std::vector<std::string>& wanted,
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

  // The entry that stands for `id`: the first of its files that parses. A
  // file whose raw bytes fail `raw` is parsed only to learn whether it
  // stands for the ID (then nothing matches) or is damaged (then the next
  // file may).
  std::optional<Resolved> resolve(const std::string& id, const RawTest& raw) const {
    const std::vector<EntryFile>* files = index_.files(id);
    if (files == nullptr) return std::nullopt;
    for (size_t i = 0; i < files->size(); ++i) {
      const EntryFile& file = (*files)[i];
      std::optional<std::string> bytes = readRegularFile(file.path, kMaxDesktopEntrySize);
      if (!bytes) continue;
      const bool mayMatch = !raw || raw(*bytes);
      if (!mayMatch && i + 1 == files->size()) return std::nullopt;
      std::optional<DesktopEntry> entry = parseDesktopEntry(*bytes);
      if (!entry) continue;
      if (!mayMatch) return std::nullopt;
      return Resolved{&file, std::move(*entry)};
    }
    return std::nullopt;
  }

  bool installed(const DesktopEntry& entry) const {
    if (entry.type != "Application" || entry.hidden) return false;
    return !entry.tryExec || findProgram(*entry.tryExec, roots_.programDirectories).has_value();
  }

  bool nameMatches(const DesktopEntry& entry) const {
    if (!name_) return true;
    if (entry.name && sameIgnoringCase(*entry.name, *name_)) return true;
    return entry.appImageVersion && entry.appImageOldName && sameIgnoringCase(*entry.appImageOldName, *name_);
  }

  // The installed application of `id` when it passes both tests and the
  // name asked for.
  DesktopApplicationPtr candidate(const std::string& id, const RawTest& raw, const EntryTest& test,
                                  const LocatedComponent* component = nullptr) const {
    RawTest combined = raw;
    if (name_) {
      combined = [&raw, this](std::string_view bytes) {
        return (!raw || raw(bytes)) && mayHoldName(bytes, nameStretches_);
      };
    }
    std::optional<Resolved> resolved = resolve(id, combined);
    if (!resolved || !installed(resolved->entry) || !nameMatches(resolved->entry)) return nullptr;
    if (test && !test(resolved->entry)) return nullptr;
    return makeApplication(id, *resolved, component);
  }

  DesktopApplicationPtr makeApplication(const std::string& id, Resolved& resolved,
                                        const LocatedComponent* component) const {
    DesktopApplicationPtr application(new DesktopApplication);
    application->id = id;
    application->dataDirectory = roots_.dataDirectories[resolved.file->dataDirectory];
    if (application->dataDirectory == roots_.snapDesktop) {
      application->kind = Kind::kSnap;
      application->snapName = snapNameOf(id);
    } else if (resolved.entry.flatpakId) {
      application->kind = Kind::kFlatpak;
    } else if (resolved.entry.appImageVersion) {
      application->kind = Kind::kAppImage;
    }
    application->entry = std::move(resolved.entry);
    if (component != nullptr) application->component = *component;
    application->roots = roots_;
    return application;
  }

  const DesktopRoots& roots_;
  DesktopIndex index_;
  std::optional<std::string_view> name_;
  std::vector<std::string> nameStretches_;
};

}  // namespace

DesktopApplicationPtr findDesktopApplication(const DesktopRoots& roots, const Text* bundleIdentifier,
                                             const Text* name) {
  if (bundleIdentifier == nullptr && name == nullptr) return nullptr;
  Search search(roots, name);
  return bundleIdentifier != nullptr ? search.byIdentifier(textBytes(*bundleIdentifier)) : search.byName();
}

bool writeDesktopApplicationPath(const DesktopApplication& application, char* buffer, size_t size) {
  switch (application.kind) {
    case Kind::kFlatpak: return writeLine(flatpakDeployment(application), buffer, size);
    case Kind::kSnap: return writeLine(snapRevision(application), buffer, size);
    case Kind::kAppImage:
    case Kind::kEntry: return writeLine(programPath(application), buffer, size);
  }
  return false;
}

bool writeDesktopApplicationVersion(const DesktopApplication& application, char* buffer, size_t size) {
  switch (application.kind) {
    case Kind::kFlatpak: return writeLine(flatpakVersion(application), buffer, size);
    case Kind::kSnap: return writeLine(snapVersionOf(application), buffer, size);
    case Kind::kAppImage: return writeLine(application.entry.appImageVersion, buffer, size);
    case Kind::kEntry: return writeLine(entryVersion(application), buffer, size);
  }
  return false;
}

}  // namespace drevix::probe
