#include "authoring/tree/release_tree.h"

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
// `unreadable` is the code of a file of that folder that cannot be read.
Error openEntry(int dirFd, const char* name, const std::string& shown, ErrorCode unreadable, UniqueFd& fd) {
  fd.reset(openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return errnoFailure(unreadable, "cannot open", shown);
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return errnoFailure(unreadable, "cannot examine", shown);
  if (!S_ISREG(status.st_mode)) return {ErrorCode::kChanged, shown + " changed while the folder was read"};
  return {};
}

Error digestEntry(int dirFd, const char* name, const std::string& shown, ErrorCode unreadable, TreeFile& file) {
  UniqueFd fd;
  Error error = openEntry(dirFd, name, shown, unreadable, fd);
  if (error) return error;
  return digestOpenFile(std::move(fd), shown, unreadable, file.digest, file.size, &file.stamp);
}

// The same for a file of each of two folders, digested side by side.
Error digestEntries(int dirFds[2], const char* name, const std::string shown[2], const ErrorCode unreadable[2],
                    TreeFile* files[2]) {
  FileToDigest digests[2];
  for (int k = 0; k < 2; ++k) {
    Error error = openEntry(dirFds[k], name, shown[k], unreadable[k], digests[k].fd);
    if (error) return error;
    digests[k].path = shown[k];
    digests[k].unreadable = unreadable[k];
  }
  Error error = digestOpenFilesBeside(digests[0], digests[1]);
  if (error) return error;
  for (int k = 0; k < 2; ++k) {
    files[k]->digest = digests[k].digest;
    files[k]->size = digests[k].size;
    files[k]->stamp = digests[k].steady;
  }
  return {};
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
  // A file or folder of `tree` that cannot be read fails with `unreadable`.
  TreeWalk(ReleaseTree& tree, ErrorCode unreadable) : tree_(tree), unreadable_(unreadable) {}

  // Reads the folder open as `fd` (taken over), whose path relative to the
  // root is `prefix` (empty, or ending in '/').
  Error walk(UniqueFd fd, const std::string& prefix);
  // Takes in `name` of the folder open as `dirFd`, at `relative`.
  Error visit(int dirFd, const char* name, const std::string& relative);

  ErrorCode unreadable() const { return unreadable_; }

 private:
  ReleaseTree& tree_;
  ErrorCode unreadable_;
};

// Two trees walked side by side, so that each file both have at the same
// path is digested beside its counterpart; what only one has is taken in by
// that one's walk alone. Each tree gets what its own walk would give it.
class PairedWalk {
 public:
  PairedWalk(TreeWalk first, ReleaseTree& firstTree, TreeWalk second, ReleaseTree& secondTree)
      : trees_{&firstTree, &secondTree}, walks_{first, second},
        unreadable_{first.unreadable(), second.unreadable()} {}

  // Reads the two folders open as `fds` (taken over), both at `prefix`.
  Error walk(UniqueFd fds[2], const std::string& prefix);

 private:
  Error visitBoth(int dirFds[2], const char* name, const std::string& relative);

  ReleaseTree* trees_[2];
  TreeWalk walks_[2];
  ErrorCode unreadable_[2];
};

Error TreeWalk::walk(UniqueFd fd, const std::string& prefix) {
  std::string shown = joinPath(tree_.root, prefix);
  DirPtr dir(fdopendir(fd.get()));
  if (!dir) return errnoFailure(unreadable_, "cannot read the folder", shown);
  fd.release();  // the DIR owns it now
  for (;;) {
    errno = 0;
    const dirent* item = readdir(dir.get());
    if (!item) {
      if (errno != 0) return errnoFailure(unreadable_, "cannot read the folder", shown);
      return {};
    }
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    Error error = visit(dirfd(dir.get()), item->d_name, prefix + name);
    if (error) return error;
  }
}

Error TreeWalk::visit(int dirFd, const char* name, const std::string& relative) {
  std::string shown = joinPath(tree_.root, relative);
  struct stat status;
  if (fstatat(dirFd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errnoFailure(unreadable_, "cannot examine", shown);
  }
  if (S_ISDIR(status.st_mode)) {
    UniqueFd sub(openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return errnoFailure(unreadable_, "cannot open the folder", shown);
    return walk(std::move(sub), relative + "/");
  }
  if (!S_ISREG(status.st_mode)) {
    tree_.skipped.push_back({relative, kindOf(status.st_mode)});
    return {};
  }
  TreeFile file;
  file.path = relative;
  Error error = digestEntry(dirFd, name, shown, unreadable_, file);
  if (error) return error;
  tree_.files.push_back(std::move(file));
  return {};
}

Error PairedWalk::walk(UniqueFd fds[2], const std::string& prefix) {
  std::vector<std::string> names[2];
  for (int k = 0; k < 2; ++k) {
    std::string shown = joinPath(trees_[k]->root, prefix);
    Error error = namesInFolder(fds[k].get(), unreadable_[k], "cannot read the folder", shown, names[k]);
    if (error) return error;
  }
  int dirFds[2] = {fds[0].get(), fds[1].get()};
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
    Error error;
    if (only >= 0) {
      const std::string& name = names[only][at[only]++];
      error = walks_[only].visit(dirFds[only], name.c_str(), prefix + name);
    } else {
      const std::string& name = names[0][at[0]];
      error = visitBoth(dirFds, name.c_str(), prefix + name);
      ++at[0];
      ++at[1];
    }
    if (error) return error;
  }
  return {};
}

Error PairedWalk::visitBoth(int dirFds[2], const char* name, const std::string& relative) {
  std::string shown[2];
  struct stat status[2];
  for (int k = 0; k < 2; ++k) {
    shown[k] = joinPath(trees_[k]->root, relative);
    if (fstatat(dirFds[k], name, &status[k], AT_SYMLINK_NOFOLLOW) != 0) {
      return errnoFailure(unreadable_[k], "cannot examine", shown[k]);
    }
  }
  if (S_ISDIR(status[0].st_mode) && S_ISDIR(status[1].st_mode)) {
    UniqueFd subs[2];
    for (int k = 0; k < 2; ++k) {
      subs[k].reset(openat(dirFds[k], name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!subs[k]) return errnoFailure(unreadable_[k], "cannot open the folder", shown[k]);
    }
    return walk(subs, relative + "/");
  }
  if (!S_ISREG(status[0].st_mode) || !S_ISREG(status[1].st_mode)) {
    for (int k = 0; k < 2; ++k) {
      Error error = walks_[k].visit(dirFds[k], name, relative);
      if (error) return error;
    }
    return {};
  }
  TreeFile files[2];
  TreeFile* filled[2] = {&files[0], &files[1]};
  Error error = digestEntries(dirFds, name, shown, unreadable_, filled);
  if (error) return error;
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
// Old releases' files that cannot be read are kOldUnreadable, the new one's
// kNewUnreadable.
Error scanReleaseTreesBeside(const std::string& firstRoot, ReleaseTree& first, ErrorCode firstUnreadable,
                             const std::string& secondRoot, ReleaseTree& second, ErrorCode secondUnreadable) {
  ReleaseTree* trees[2] = {&first, &second};
  const std::string* roots[2] = {&firstRoot, &secondRoot};
  const ErrorCode unreadable[2] = {firstUnreadable, secondUnreadable};
  UniqueFd fds[2];
  for (int k = 0; k < 2; ++k) {
    *trees[k] = ReleaseTree{};
    trees[k]->root = *roots[k];
    fds[k].reset(open(roots[k]->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fds[k]) return errnoFailure(unreadable[k], "cannot open the folder", *roots[k]);
  }
  Error error = PairedWalk(TreeWalk(first, firstUnreadable), first, TreeWalk(second, secondUnreadable), second)
                    .walk(fds, "");
  if (error) return error;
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
  if (root.empty() || root.back() == '/') return root + relative;
  return root + "/" + relative;
}

Error scanReleaseTree(const std::string& root, ReleaseTree& tree, ErrorCode unreadable) {
  tree = ReleaseTree{};
  tree.root = root;
  UniqueFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return errnoFailure(unreadable, "cannot open the folder", root);
  Error error = TreeWalk(tree, unreadable).walk(std::move(fd), "");
  if (error) return error;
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

Error scanReleases(const std::vector<std::string>& oldRoots, const std::string& newRoot, ReleasePairing& pairing) {
  // Walked two at a time, the new release beside the first old one and the
  // other old ones in pairs: most files of one release are in the other
  // too, and two digests side by side cost about one.
  std::vector<ReleaseTree> olds(oldRoots.size());
  ReleaseTree next;
  constexpr ErrorCode kOld = ErrorCode::kOldUnreadable;
  constexpr ErrorCode kNew = ErrorCode::kNewUnreadable;
  Error error = olds.empty() ? scanReleaseTree(newRoot, next, kNew)
                             : scanReleaseTreesBeside(oldRoots[0], olds[0], kOld, newRoot, next, kNew);
  for (size_t r = 1; !error && r < oldRoots.size(); r += 2) {
    error = r + 1 < oldRoots.size()
                ? scanReleaseTreesBeside(oldRoots[r], olds[r], kOld, oldRoots[r + 1], olds[r + 1], kOld)
                : scanReleaseTree(oldRoots[r], olds[r], kOld);
  }
  if (error) return error;
  pairReleases(std::move(olds), std::move(next), pairing);
  return {};
}

}  // namespace drevix
