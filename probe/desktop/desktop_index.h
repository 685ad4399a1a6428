// The desktop file IDs of the data directories' applications/ folders, as
// desktop environments make them: the path below applications/
// with each "/" turned into "-" (kde/foo.desktop is kde-foo.desktop).
#ifndef DREVIX_PROBE_DESKTOP_DESKTOP_INDEX_H_
#define DREVIX_PROBE_DESKTOP_DESKTOP_INDEX_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace drevix::probe {

// Subfolders below applications/ deeper than this are not searched, and no
// more than kMaxEntryFolders folders are listed in one data directory, so
// that links cannot multiply the work.
constexpr int kMaxEntryFolderDepth = 8;
constexpr size_t kMaxEntryFolders = 4096;

struct EntryFile {
  std::string path;
  size_t dataDirectory;  // its index in the list the index was made from
};

class DesktopIndex {
 public:
  // Lists (without reading any entry) the regular files named *.desktop
  // below each directory's applications/ folder, following links but never
  // into a folder that holds the link. Folders that cannot be read are
  // passed over.
  explicit DesktopIndex(const std::vector<std::string>& dataDirectories);

  // The files of `id`, one per data directory that has it, in the order of
  // the data directories; null for an unknown ID.
  const std::vector<EntryFile>* files(std::string_view id) const;

  // Every ID, ordered by the data directory of its first file, then by its
  // bytes: the order in which a search meets applications.
  const std::vector<std::string>& ordered() const { return ordered_; }

 private:
  void walk(const std::string& folder, const std::string& prefix, size_t dataDirectory, int levelsLeft);

  std::map<std::string, std::vector<EntryFile>, std::less<>> files_;
  std::vector<std::string> ordered_;
  std::vector<std::pair<unsigned long long, unsigned long long>> ancestors_;  // device and inode
  size_t foldersLeft_ = 0;
};

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_DESKTOP_INDEX_H_
