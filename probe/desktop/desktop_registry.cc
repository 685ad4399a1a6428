// Only what a query needs is read: the folders are listed, and a file is
// parsed once its name or a look at its raw bytes says it may match.
#include "probe/desktop/desktop_registry.h"

#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/regular_file.h"
#include "probe/desktop/desktop_id.h"
#include "probe/desktop/desktop_index.h"
#include "probe/desktop/entry_prefilter.h"
#include "probe/desktop/metainfo_search.h"
#include "probe/desktop/program_lookup.h"
#include "probe/desktop/shared_scan.h"
#include "probe/desktop/snap_mount.h"
#include "probe/text/byte_search.h"

namespace drevix::probe {
namespace {

using Kind = DesktopApplication::Kind;

// A look at an entry file's raw bytes: false only when it cannot match.
using RawTest = std::function<bool(std::string_view)>;
using EntryTest = std::function<bool(const DesktopEntry&)>;

// The key file reader takes blanks between a key and its "=".
bool mentionsFlatpak(std::string_view bytes) {
  constexpr std::string_view kKey = "X-Flatpak";
  for (size_t at = findBytes(bytes, kKey); at != bytes.npos; at = findBytes(bytes, kKey, at + 1)) {
    size_t next = at + kKey.size();
    while (next < bytes.size() && (bytes[next] == ' ' || bytes[next] == '\t')) ++next;
    if (next < bytes.size() && bytes[next] == '=') return true;
  }
  return false;
}

// The IDs with a file whose raw bytes mention X-Flatpak, in search order:
// the only ones a search by Flatpak ID can find. Gives up, with what it has,
// once `stop` is set.
std::vector<std::string> idsMentioningFlatpak(const DesktopIndex& index, const std::atomic<bool>& stop) {
  const std::vector<std::string>& ordered = index.ordered();
  std::vector<char> mentions(ordered.size(), 0);
  scanShared(ordered.size(), [&](size_t begin, size_t end) {
    RegularFileReader reader;
    for (size_t i = begin; i < end && !stop.load(std::memory_order_relaxed); ++i) {
      for (const EntryFile& file : *index.files(ordered[i])) {
        if (reader.open(file.path, kMaxDesktopEntrySize) && reader.readAll() && mentionsFlatpak(reader.bytes())) {
          mentions[i] = 1;
          break;
        }
      }
    }
  });
  std::vector<std::string> ids;
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (mentions[i] != 0) ids.push_back(ordered[i]);
  }
  return ids;
}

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
  ~Search() {
    stopScan_ = true;
    if (flatpakScan_.valid()) flatpakScan_.wait();
  }
  Search(const Search&) = delete;
  Search& operator=(const Search&) = delete;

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

  // Components in files named after `wanted` first, then in any metainfo
  // file; the latter are read once for both ways of comparing.
  DesktopApplicationPtr byComponent(std::string_view wanted, Compare compare) {
    for (const LocatedComponent& located : componentsNamedAfter(roots_.dataDirectories, wanted, compare)) {
      if (DesktopApplicationPtr application = launchedBy(located)) return application;
    }
    if (!componentsAnywhere_) {
      // A query that gets this far is likely to miss, and a miss reads every
      // desktop entry for X-Flatpak as well: that scan runs on a second core
      // meanwhile.
      startFlatpakScan();
      componentsAnywhere_ = componentsWithIdAnywhere(roots_.dataDirectories, wanted);
    }
    for (const LocatedComponent& located : *componentsAnywhere_) {
      if (!hasId(located.component, wanted, compare)) continue;
      if (DesktopApplicationPtr application = launchedBy(located)) return application;
    }
    return nullptr;
  }

  // The component was found; its launchable is followed as the ID asked for
  // is, exactly and then ignoring case.
  DesktopApplicationPtr launchedBy(const LocatedComponent& located) const {
    for (const std::string& launchable : located.component.desktopLaunchables) {
      for (Compare launchableCompare : {Compare::kExact, Compare::kIgnoringCase}) {
        for (const std::string& id : idsLike(launchable, launchableCompare)) {
          if (DesktopApplicationPtr application = candidate(id, nullptr, nullptr, &located)) return application;
        }
      }
    }
    return nullptr;
  }

  DesktopApplicationPtr byFlatpakId(std::string_view wanted, Compare compare) {
    const EntryTest hasId = [&](const DesktopEntry& entry) {
      return entry.flatpakId && same(*entry.flatpakId, wanted, compare);
    };
    for (const std::string& id : flatpakIds()) {
      if (DesktopApplicationPtr application = candidate(id, mentionsFlatpak, hasId)) return application;
    }
    return nullptr;
  }

  void startFlatpakScan() {
    if (idsMentioningFlatpak_ || flatpakScan_.valid()) return;
    try {
      flatpakScan_ = std::async(std::launch::async, [this] { return idsMentioningFlatpak(index_, stopScan_); });
    } catch (const std::system_error&) {
      // Without a second thread the scan waits until it is needed.
    }
  }

  // The IDs a search by Flatpak ID can find, scanned once per query, so
  // that the other entries are read once, not once for each way of
  // comparing.
  const std::vector<std::string>& flatpakIds() {
    if (!idsMentioningFlatpak_) {
      idsMentioningFlatpak_ = flatpakScan_.valid() ? flatpakScan_.get() : idsMentioningFlatpak(index_, stopScan_);
    }
    return *idsMentioningFlatpak_;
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

  // The entry that stands for `id`: the first of its files that parses. A
  // file whose raw bytes fail `raw` is parsed only to learn whether it
  // stands for the ID (then nothing matches) or is damaged (then the next
  // file may).
  std::optional<Resolved> resolve(const std::string& id, const RawTest& raw) const {
    const std::vector<EntryFile>* files = index_.files(id);
    if (files == nullptr) return std::nullopt;
    for (size_t i = 0; i < files->size(); ++i) {
      const EntryFile& file = (*files)[i];
      if (!entryReader_.open(file.path, kMaxDesktopEntrySize) || !entryReader_.readAll()) continue;
      const std::string_view bytes = entryReader_.bytes();
      const bool mayMatch = !raw || raw(bytes);
      if (!mayMatch && i + 1 == files->size()) return std::nullopt;
      std::optional<DesktopEntry> entry = parseDesktopEntry(bytes);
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
    application->entryPath = resolved.file->path;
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
  std::optional<std::vector<LocatedComponent>> componentsAnywhere_;
  std::optional<std::vector<std::string>> idsMentioningFlatpak_;
  // Reads the entries the search looks at on its own thread: a search by
  // name reads every one.
  mutable RegularFileReader entryReader_;
  std::atomic<bool> stopScan_{false};
  std::future<std::vector<std::string>> flatpakScan_;  // declared last: waited for before the rest goes
};

}  // namespace

DesktopApplicationPtr findDesktopApplication(const DesktopRoots& roots, const Text* bundleIdentifier,
                                             const Text* name) {
  if (bundleIdentifier == nullptr && name == nullptr) return nullptr;
  Search search(roots, name);
  return bundleIdentifier != nullptr ? search.byIdentifier(textBytes(*bundleIdentifier)) : search.byName();
}

}  // namespace drevix::probe
