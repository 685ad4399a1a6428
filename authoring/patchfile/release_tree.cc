#include "authoring/patchfile/release_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>

#include "authoring/patchfile/file_content.h"

namespace drevix {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

const char* kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return "symbolic link";
  if (S_ISFIFO(mode)) return "FIFO";
  if (S_ISSOCK(mode)) return "socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "device";
  return "special file";
}

// Digests the regular file `name` of the folder open as `dirFd`. Opened
// without following a link and without blocking, so a file swapped for a
// link or a FIFO after the folder was read is refused rather than waited on.
std::string digestEntry(int dirFd, const char* name, const std::string& shown, TreeFile& file) {
  UniqueFd fd(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errnoMessage("cannot open", shown);
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return errnoMessage("cannot examine", shown);
  if (!S_ISREG(status.st_mode)) return shown + " changed while the folder was read";
  return digestOpenFile(std::move(fd), shown, file.digest, file.size, &file.stamp);
}

}  // namespace

const TreeFile* findTreeFile(const ReleaseTree& tree, const std::string& path) {
  auto found = std::lower_bound(tree.files.begin(), tree.files.end(), path,
                                [](const TreeFile& file, const std::string& p) { return file.path < p; });
  return found != tree.files.end() && found->path == path ? &*found : nullptr;
}

namespace {

class TreeWalk {
 public:
  explicit TreeWalk(ReleaseTree& tree) : tree_(tree) {}

  // Reads the folder open as `fd` (taken over), whose path relative to the
  // root is `prefix` (empty, or ending in '/').
  std::string walk(UniqueFd fd, const std::string& prefix);

 private:
  std::string visit(int dirFd, const char* name, const std::string& relative);

  ReleaseTree& tree_;
};

std::string TreeWalk::walk(UniqueFd fd, const std::string& prefix) {
  std::string shown = joinPath(tree_.root, prefix);
  DirPtr dir(fdopendir(fd.get()));
  if (!dir) return errnoMessage("cannot read the folder", shown);
  fd.release();  // the DIR owns it now
  for (;;) {
    errno = 0;
    const dirent* item = readdir(dir.get());
    if (!item) {
      if (errno != 0) return errnoMessage("cannot read the folder", shown);
      return {};
    }
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    std::string error = visit(dirfd(dir.get()), item->d_name, prefix + name);
    if (!error.empty()) return error;
  }
}

std::string TreeWalk::visit(int dirFd, const char* name, const std::string& relative) {
  std::string shown = joinPath(tree_.root, relative);
  struct stat status;
  if (fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errnoMessage("cannot examine", shown);
  if (S_ISDIR(status.st_mode)) {
    UniqueFd sub(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return errnoMessage("cannot open the folder", shown);
    return walk(std::move(sub), relative + "/");
  }
  if (!S_ISREG(status.st_mode)) {
    tree_.skipped.push_back({relative, kindOf(status.st_mode)});
    return {};
  }
  TreeFile file;
  file.path = relative;
  std::string error = digestEntry(dirFd, name, shown, file);
  if (!error.empty()) return error;
  tree_.files.push_back(std::move(file));
  return {};
}

}  // namespace

bool isFolder(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string joinPath(const std::string& root, const std::string& relative) {
  if (relative.empty()) return root;
  if (root.empty() || root.back() == '/') return root + relative;
  return root + "/" + relative;
}

std::string scanReleaseTree(const std::string& root, ReleaseTree& tree) {
  tree = ReleaseTree{};
  tree.root = root;
  UniqueFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errnoMessage("cannot open the folder", root);
  std::string error = TreeWalk(tree).walk(std::move(fd), "");
  if (!error.empty()) return error;
  // std::string orders by unsigned bytes, whatever the signedness of char.
  std::sort(tree.files.begin(), tree.files.end(), [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
  std::sort(tree.skipped.begin(), tree.skipped.end(),
            [](const SkippedPath& a, const SkippedPath& b) { return a.path < b.path; });
  return {};
}

std::vector<Content> contentsOf(const ReleaseTree& tree) {
  std::vector<Content> contents;
  contents.reserve(tree.files.size());
  for (const TreeFile& file : tree.files) contents.push_back({file.digest, file.size});
  return contents;
}

void pairReleases(std::vector<ReleaseTree> olds, ReleaseTree next, ReleasePairing& pairing) {
  pairing = ReleasePairing{};
  // Per path of the new release, its file there; std::map keeps bytewise order.
  std::map<std::string, const TreeFile*> newFiles;
  for (const TreeFile& file : next.files) newFiles.emplace(file.path, &file);
  std::map<std::string, std::vector<const TreeFile*>> oldFiles;  // per path, one per old release (or null)
  for (size_t r = 0; r < olds.size(); ++r) {
    for (const TreeFile& file : olds[r].files) {
      auto& row = oldFiles[file.path];
      row.resize(olds.size(), nullptr);
      row[r] = &file;
    }
  }
  for (const auto& [path, newFile] : newFiles) {
    auto row = oldFiles.find(path);
    if (row == oldFiles.end()) {
      pairing.added.push_back(path);
      continue;
    }
    for (size_t r = 0; r < olds.size(); ++r) {
      const TreeFile* old = row->second[r];
      if (old) pairing.mappings.push_back({path, r, {old->digest, old->size}, {newFile->digest, newFile->size}});
    }
  }
  for (const auto& [path, row] : oldFiles) {
    if (newFiles.count(path)) continue;
    ReleasePairing::Removed removed{path, {}};
    for (size_t r = 0; r < row.size(); ++r) {
      if (row[r]) removed.releases.push_back(r);
    }
    pairing.removed.push_back(std::move(removed));
  }
  pairing.olds = std::move(olds);
  pairing.next = std::move(next);
}

std::string scanReleases(const std::vector<std::string>& oldRoots, const std::string& newRoot,
                         ReleasePairing& pairing) {
  std::vector<ReleaseTree> olds(oldRoots.size());
  for (size_t r = 0; r < oldRoots.size(); ++r) {
    std::string error = scanReleaseTree(oldRoots[r], olds[r]);
    if (!error.empty()) return error;
  }
  ReleaseTree next;
  std::string error = scanReleaseTree(newRoot, next);
  if (!error.empty()) return error;
  pairReleases(std::move(olds), std::move(next), pairing);
  return {};
}

}  // namespace drevix
