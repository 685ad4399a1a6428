#include "probe/desktop/dpkg_database.h"

#include <algorithm>
#include <string_view>

#include "common/directory.h"
#include "common/regular_file.h"
#include "probe/desktop/dpkg_status.h"
#include "probe/text/byte_search.h"
#include "probe/text/text.h"

namespace drevix::probe {
namespace {

constexpr std::string_view kListSuffix = ".list";

struct PackageList {
  std::string fileName;      // NAME.list or NAME:ARCH.list
  std::string package;       // NAME
  std::string architecture;  // ARCH, or empty
  int rank = 2;              // 0: named like a file, 1: a name beginning so, 2: any other
};

// What a package owning the file is likely called: the file's name without
// .desktop, in lower case, as Debian's package names are.
std::string guessedName(const std::string& file) {
  std::string_view name(file);
  name.remove_prefix(name.rfind('/') + 1);
  if (name.ends_with(".desktop")) name.remove_suffix(std::string_view(".desktop").size());
  std::string lower(name);
  for (char& c : lower) c = lowerAscii(c);
  return lower;
}

int rankOf(const std::string& package, const std::vector<std::string>& guesses) {
  int rank = 2;
  for (const std::string& guess : guesses) {
    if (package == guess) return 0;
    if (!guess.empty() && package.starts_with(guess)) rank = 1;
  }
  return rank;
}

// The lists in the order they are read: by rank, then by name.
std::vector<PackageList> listsInReadingOrder(const std::string& info, const std::vector<std::string>& files) {
  std::vector<std::string> guesses;
  for (const std::string& file : files) guesses.push_back(guessedName(file));
  std::vector<PackageList> lists;
  for (std::string& name : sortedNames(info)) {
    if (name.size() <= kListSuffix.size() || !name.ends_with(kListSuffix)) continue;
    const std::string_view stem = std::string_view(name).substr(0, name.size() - kListSuffix.size());
    const size_t colon = stem.find(':');
    PackageList list{name, std::string(stem.substr(0, colon)), {}, 2};
    if (colon != std::string_view::npos) list.architecture = stem.substr(colon + 1);
    list.rank = rankOf(list.package, guesses);
    lists.push_back(std::move(list));
  }
  std::stable_sort(lists.begin(), lists.end(),
                   [](const PackageList& a, const PackageList& b) { return a.rank < b.rank; });
  return lists;
}

// Whether `path` is a whole line of `list`.
bool holdsLine(std::string_view list, std::string_view path) {
  for (size_t at = findBytes(list, path); at != std::string_view::npos; at = findBytes(list, path, at + 1)) {
    const size_t end = at + path.size();
    if ((at == 0 || list[at - 1] == '\n') && (end == list.size() || list[end] == '\n')) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> ownerVersion(const std::string& database, const std::vector<std::string>& files) {
  if (files.empty()) return std::nullopt;
  std::optional<std::string> status;
  std::optional<std::string> found;
  size_t foundFor = files.size();  // the index in `files` of the file whose owner was found
  for (const PackageList& list : listsInReadingOrder(database + "/info", files)) {
    std::optional<std::string> bytes = readRegularFile(database + "/info/" + list.fileName, kMaxDpkgListSize);
    if (!bytes) continue;
    for (size_t i = 0; i < foundFor; ++i) {
      if (!holdsLine(*bytes, files[i])) continue;
      if (!status) status = readRegularFile(database + "/status", kMaxDpkgStatusSize);
      if (!status) return std::nullopt;
      if (std::optional<std::string> version = installedVersion(*status, list.package, list.architecture)) {
        found = std::move(version);
        foundFor = i;
        break;
      }
    }
    if (foundFor == 0) break;
  }
  return found;
}

}  // namespace drevix::probe
