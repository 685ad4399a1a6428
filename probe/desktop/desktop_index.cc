#include "probe/desktop/desktop_index.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/directory.h"

namespace drevix::probe {
namespace {

constexpr std::string_view kSuffix = ".desktop";

enum class Kind { kFolder, kFile, kOther };

// What the entry is, links followed; d_type spares a stat for most entries.
Kind kindOf(const std::string& path, unsigned char type) {
  if (type == DT_DIR) return Kind::kFolder;
  if (type == DT_REG) return Kind::kFile;
  if (type != DT_LNK && type != DT_UNKNOWN) return Kind::kOther;
  struct stat status;
  if (stat(path.c_str(), &status) != 0) return Kind::kOther;
  return S_ISDIR(status.st_mode) ? Kind::kFolder : S_ISREG(status.st_mode) ? Kind::kFile : Kind::kOther;
}

}  // namespace

DesktopIndex::DesktopIndex(const std::vector<std::string>& dataDirectories) {
  for (size_t i = 0; i < dataDirectories.size(); ++i) {
    foldersLeft_ = kMaxEntryFolders;
    walk(dataDirectories[i] + "/applications", "", i, kMaxEntryFolderDepth);
  }
  // The map is in byte order; a stable sort by data directory keeps it within each.
  for (const auto& [id, files] : files_) ordered_.push_back(id);
  std::stable_sort(ordered_.begin(), ordered_.end(), [this](const std::string& a, const std::string& b) {
    return files_.find(a)->second.front().dataDirectory < files_.find(b)->second.front().dataDirectory;
  });
}

const std::vector<EntryFile>* DesktopIndex::files(std::string_view id) const {
  auto found = files_.find(id);
  return found == files_.end() ? nullptr : &found->second;
}

void DesktopIndex::walk(const std::string& folder, const std::string& prefix, size_t dataDirectory,
                        int levelsLeft) {
  if (foldersLeft_ == 0) return;
  --foldersLeft_;
  DirPtr stream(opendir(folder.c_str()));
  if (!stream) return;
  // A link to a folder that holds it would loop.
  struct stat status;
  if (fstat(dirfd(stream.get()), &status) != 0) return;
  const std::pair<unsigned long long, unsigned long long> identity{status.st_dev, status.st_ino};
  if (std::find(ancestors_.begin(), ancestors_.end(), identity) != ancestors_.end()) return;

  std::vector<std::pair<std::string, unsigned char>> entries;
  while (dirent* entry = readdir(stream.get())) {
    std::string_view name(entry->d_name);
    if (name != "." && name != "..") entries.emplace_back(name, entry->d_type);
  }
  stream.reset();
  ancestors_.push_back(identity);
  // Byte order, so that which of two files with one ID wins does not depend
  // on the order the file system lists them in.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, type] : entries) {
    const std::string path = folder + "/" + name;
    switch (kindOf(path, type)) {
      case Kind::kFolder:
        if (levelsLeft > 0) walk(path, prefix + name + "-", dataDirectory, levelsLeft - 1);
        break;
      case Kind::kFile:
        if (name.size() > kSuffix.size() && name.ends_with(kSuffix)) {
          std::vector<EntryFile>& files = files_[prefix + name];
          // Within one data directory the first file met has the ID.
          if (files.empty() || files.back().dataDirectory != dataDirectory) files.push_back({path, dataDirectory});
        }
        break;
      case Kind::kOther:
        break;
    }
  }
  ancestors_.pop_back();
}

}  // namespace drevix::probe
