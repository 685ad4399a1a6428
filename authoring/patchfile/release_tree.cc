#include "authoring/patchfile/release_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "authoring/patchfile/file_content.h"
#include "common/directory.h"

namespace drevix {
namespace {

// The results are string literals, so SkippedPath can keep the bare pointer. Folders and regular
// files never get here, as visit handles both itself.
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
std::string openEntry(int dirFd, const char* name, const std::string& shown, UniqueFd& fd) {
  fd.reset(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errnoMessage("cannot open", shown);
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return errnoMessage("cannot examine", shown);
  if (!S_ISREG(status.st_mode)) return shown + " changed while the folder was read";
  return {};
}

std::string digestEntry(int dirFd, const char* name, const std::string& shown, TreeFile& file) {
  UniqueFd fd;
  std::string error = openEntry(dirFd, name, shown, fd);
  if (!error.empty()) return error;
  return digestOpenFile(std::move(fd), shown, file.digest, file.size, &file.stamp);
}

// The same for a file of each of two folders, digested side by side.
std::string digestEntries(int dirFds[2], const char* name, const std::string shown[2], TreeFile* files[2]) {
  FileToDigest digests[2];
  for (int k = 0; k < 2; ++k) {
    std::string error = openEntry(dirFds[k], name, shown[k], digests[k].fd);
    if (!error.empty()) return error;
    digests[k].path = shown[k];
  }
  std::string error = digestOpenFilesBeside(digests[0], digests[1]);
  if (!error.empty()) return error;
  for (int k = 0; k < 2; ++k) {
    files[k]->digest = digests[k].digest;
    files[k]->size = digests[k].size;
    files[k]->stamp = digests[k].steady;
  }
  return {};
}

// The names in a folder, but for "." and "..".
std::string namesIn(DIR* dir, const std::string& shown, std::vector<std::string>& names) {
  for (;;) {
    errno = 0;
    const dirent* item = readdir(dir);
    if (!item) return errno != 0 ? errnoMessage("cannot read the folder", shown) : std::string();
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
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
  // Takes in `name` of the folder open as `dirFd`, at `relative`.
  std::string visit(int dirFd, const char* name, const std::string& relative);

 private:
  ReleaseTree& tree_;
};

// Two trees walked side by side, so that each file both have at the same
// path is digested beside its counterpart; what only one has is taken in by
// that one's walk alone. Each tree gets what its own walk would give it.
class PairedWalk {
 public:
  PairedWalk(ReleaseTree& first, ReleaseTree& second)
      : trees_{&first, &second}, walks_{TreeWalk(first), TreeWalk(second)} {}

  // Reads the two folders open as `fds` (taken over), both at `prefix`.
  std::string walk(UniqueFd fds[2], const std::string& prefix);

 private:
  std::string visitBoth(int dirFds[2], const char* name, const std::string& relative);

  ReleaseTree* trees_[2];
  TreeWalk walks_[2];
};

std::string TreeWalk::walk(UniqueFd fd, const std::string& prefix) {
  std::string shown = joinPath(tree_.root, prefix);
  DirPtr dir(fdopendir(fd.get()));
  if (!dir) return errnoMessage("cannot read the folder", shown);
  fd.release();  // the DIR owns it now
  for (;;) {
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared each time round because visit may have left a value in it.
    errno = 0;
    const dirent* item = readdir(dir.get());
    if (!item) {
      if (errno != 0) return errnoMessage("cannot read the folder", shown);
      return {};
    }
    std::string name = item->d_name;
    // Following these two would read the same folder without end or climb out of the root.
    if (name == "." || name == "..") continue;
    std::string error = visit(dirfd(dir.get()), item->d_name, prefix + name);
    if (!error.empty()) return error;
  }
}

std::string TreeWalk::visit(int dirFd, const char* name, const std::string& relative) {
  std::string shown = joinPath(tree_.root, relative);
  struct stat status;
  // A link is examined itself, not its target, so a link to a folder ends up in skipped and cannot
  // lead the walk into a loop.
  if (fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return errnoMessage("cannot examine", shown);
  if (S_ISDIR(status.st_mode)) {
    UniqueFd sub(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return errnoMessage("cannot open the folder", shown);
    // The slash turns "a" into the prefix "a/", under which "deep" becomes "a/deep". The caller's
    // DIR stays open meanwhile, so a scan holds one descriptor for each level of depth. The folder
    // itself is not recorded, so an empty one leaves no trace.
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

std::string PairedWalk::walk(UniqueFd fds[2], const std::string& prefix) {
  DirPtr dirs[2];
  std::vector<std::string> names[2];
  for (int k = 0; k < 2; ++k) {
    std::string shown = joinPath(trees_[k]->root, prefix);
    dirs[k].reset(fdopendir(fds[k].get()));
    if (!dirs[k]) return errnoMessage("cannot read the folder", shown);
    fds[k].release();  // the DIR owns it now
    std::string error = namesIn(dirs[k].get(), shown, names[k]);
    if (!error.empty()) return error;
    std::sort(names[k].begin(), names[k].end());
  }
  int dirFds[2] = {dirfd(dirs[0].get()), dirfd(dirs[1].get())};
  // Both lists sorted: one pass finds the names they share.
  size_t at[2] = {0, 0};
  while (at[0] < names[0].size() || at[1] < names[1].size()) {
    int only = -1;  // the list whose name comes first and the other lacks
    if (at[1] == names[1].size()) {
      only = 0;
    } else if (at[0] == names[0].size()) {
      only = 1;
    } else if (names[0][at[0]] != names[1][at[1]]) {
      only = names[0][at[0]] < names[1][at[1]] ? 0 : 1;
    }
    std::string error;
    if (only >= 0) {
      const std::string& name = names[only][at[only]++];
      error = walks_[only].visit(dirFds[only], name.c_str(), prefix + name);
    } else {
      const std::string& name = names[0][at[0]];
      error = visitBoth(dirFds, name.c_str(), prefix + name);
      ++at[0];
      ++at[1];
    }
    if (!error.empty()) return error;
  }
  return {};
}

std::string PairedWalk::visitBoth(int dirFds[2], const char* name, const std::string& relative) {
  std::string shown[2];
  struct stat status[2];
  for (int k = 0; k < 2; ++k) {
    shown[k] = joinPath(trees_[k]->root, relative);
    if (fstatat(dirFds[k], name, &status[k], AT_SYMLINK_NOFOLLOW) != 0) {
      return errnoMessage("cannot examine", shown[k]);
    }
  }
  if (S_ISDIR(status[0].st_mode) && S_ISDIR(status[1].st_mode)) {
    UniqueFd subs[2];
    for (int k = 0; k < 2; ++k) {
      subs[k].reset(openat(dirFds[k], name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!subs[k]) return errnoMessage("cannot open the folder", shown[k]);
    }
    return walk(subs, relative + "/");
  }
  if (!S_ISREG(status[0].st_mode) || !S_ISREG(status[1].st_mode)) {
    for (int k = 0; k < 2; ++k) {
      std::string error = walks_[k].visit(dirFds[k], name, relative);
      if (!error.empty()) return error;
    }
    return {};
  }
  TreeFile files[2];
  TreeFile* filled[2] = {&files[0], &files[1]};
  std::string error = digestEntries(dirFds, name, shown, filled);
  if (!error.empty()) return error;
  for (int k = 0; k < 2; ++k) {
    files[k].path = relative;
    trees_[k]->files.push_back(std::move(files[k]));
  }
  return {};
}

// Files and skipped paths sorted bytewise by path, as ReleaseTree promises.
void sortTree(ReleaseTree& tree) {
  // std::string orders by unsigned bytes, whatever the signedness of char.
  std::sort(tree.files.begin(), tree.files.end(), [](const TreeFile& a, const TreeFile& b) { return a.path < b.path; });
  std::sort(tree.skipped.begin(), tree.skipped.end(),
            [](const SkippedPath& a, const SkippedPath& b) { return a.path < b.path; });
}

// scanReleaseTree of two folders at once, walked side by side.
std::string scanReleaseTreesBeside(const std::string& firstRoot, ReleaseTree& first, const std::string& secondRoot,
                                   ReleaseTree& second) {
  ReleaseTree* trees[2] = {&first, &second};
  const std::string* roots[2] = {&firstRoot, &secondRoot};
  UniqueFd fds[2];
  for (int k = 0; k < 2; ++k) {
    *trees[k] = ReleaseTree{};
    trees[k]->root = *roots[k];
    fds[k].reset(open(roots[k]->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds[k]) return errnoMessage("cannot open the folder", *roots[k]);
  }
  std::string error = PairedWalk(first, second).walk(fds, "");
  if (!error.empty()) return error;
  sortTree(first);
  sortTree(second);
  return {};
}

}  // namespace

bool isFolder(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

std::string joinPath(const std::string& root, const std::string& relative) {
  if (relative.empty()) return root;
  // "r/" and "a" give "r/a" without a doubled slash, and an empty root gives "a" rather than the
  // absolute "/a".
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
  sortTree(tree);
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
  // Both maps point into next.files and the files of olds, so neither may change until the loops
  // below are done.
  for (const TreeFile& file : next.files) newFiles.emplace(file.path, &file);
  std::map<std::string, std::vector<const TreeFile*>> oldFiles;  // per path, one per old release (or null)
  for (size_t r = 0; r < olds.size(); ++r) {
    for (const TreeFile& file : olds[r].files) {
      auto& row = oldFiles[file.path];
      // Sizes the row for all old releases at the first sight of a path; later calls change
      // nothing. With three releases, a path in the first and third has the row {file, null,
      // file}.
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
      // Files with equal content on both sides are mapped too. The contents are copied, so a
      // mapping does not depend on the trees.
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
  // The moves come last because the maps' pointers are read up to this point.
  pairing.olds = std::move(olds);
  pairing.next = std::move(next);
}

std::string scanReleases(const std::vector<std::string>& oldRoots, const std::string& newRoot,
                         ReleasePairing& pairing) {
  // Walked two at a time, the new release beside the first old one and the
  // other old ones in pairs: most files of one release are in the other
  // too, and two digests side by side cost about one.
  std::vector<ReleaseTree> olds(oldRoots.size());
  ReleaseTree next;
  std::string error = olds.empty() ? scanReleaseTree(newRoot, next)
                                   : scanReleaseTreesBeside(oldRoots[0], olds[0], newRoot, next);
  for (size_t r = 1; error.empty() && r < oldRoots.size(); r += 2) {
    error = r + 1 < oldRoots.size() ? scanReleaseTreesBeside(oldRoots[r], olds[r], oldRoots[r + 1], olds[r + 1])
                                    : scanReleaseTree(oldRoots[r], olds[r]);
  }
  if (!error.empty()) return error;
  pairReleases(std::move(olds), std::move(next), pairing);
  return {};
}

}  // namespace drevix
