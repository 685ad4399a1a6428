/*
 * Walks a folder tree through open descriptors, keeping a stack with one Level for each folder
 * from the root down to the current one. start has to succeed first; next then hands out the
 * current folder's names, enter pushes a folder and leave pops it. Both moves compare device and
 * inode with what was seen before, so a folder that was swapped or moved ends in kChanged.
 */
#include "common/folder_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "common/directory.h"
#include "common/error.h"
#include "common/mount_point.h"

namespace drevix {
namespace {

// O_NOFOLLOW makes the open fail if a symbolic link has taken the folder's place since the caller
// looked at it.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Folders this near the root stay open while the walk is below them: most
// trees are no deeper, and need no way back through "..".
constexpr size_t kHeldLevels = 16;

}  // namespace

FolderWalk::FolderWalk(std::string shown, ErrorCode code, const char* action)
    : shown_(std::move(shown)), code_(code), action_(action) {}

std::string FolderWalk::relative(const std::string& name) const {
  return relative_.empty() ? name : relative_ + "/" + name;
}

std::string FolderWalk::shown(const std::string& name) const { return shown_ + "/" + relative(name); }

std::string FolderWalk::shownFolder() const { return relative_.empty() ? shown_ : shown_ + "/" + relative_; }

Error FolderWalk::list(int dir, Level& level, const std::string& shownFolder) {
  return namesInFolder(dir, code_, action_, shownFolder, level.names);
}

Error FolderWalk::start(UniqueFd root) {
  levels_.clear();
  relative_.clear();
  Level level;
  struct stat status;
  if (!root || fstat(root.get(), &status) != 0) return errnoError(code_, action_, shown_);
  level.device = status.st_dev;
  level.inode = status.st_ino;
  if (Error error = list(root.get(), level, shown_)) return error;
  level.fd = std::move(root);
  levels_.push_back(std::move(level));
  return {};
}

bool FolderWalk::next(std::string& name) {
  Level& level = levels_.back();
  if (level.next == level.names.size()) return false;
  // The name is moved out, so each is handed out once. The index stays in the level, and the walk
  // resumes there after a subfolder is left.
  name = std::move(level.names[level.next++]);
  return true;
}

Error FolderWalk::enter(const std::string& name, const struct stat& seen) {
  const std::string shownName = shown(name);
  const std::string mounted = std::string(action_) + " " + shownName + ": it is a mount point";
  // Compared before the open, so that a folder on another device is not even opened.
  if (seen.st_dev != device()) return {ErrorCode::kFolderRefused, mounted};
  UniqueFd folder(openat(dir(), name.c_str(), kFolderFlags));
  struct stat status;
  if (!folder || fstat(folder.get(), &status) != 0) return errnoError(code_, action_, shownName);
  if (status.st_ino != seen.st_ino || status.st_dev != seen.st_dev) {
    return {ErrorCode::kChanged, shownName + " changed while it was read"};
  }
  if (isMountPoint(device(), folder.get())) return {ErrorCode::kFolderRefused, mounted};
  Level level;
  level.device = status.st_dev;
  level.inode = status.st_ino;
  level.name = name;
  // The length of the parent's path, for leave to cut back to: entering "c" from "a/b" stores 3.
  level.relativeLength = relative_.size();
  // The new level is still local here, so a failure up to this point leaves the walk where it was.
  if (Error error = list(folder.get(), level, shownName)) return error;
  relative_ = relative(name);
  level.fd = std::move(folder);
  // The first 16 levels keep their descriptors. A deeper one is closed once the walk goes below
  // it, and leave opens it again.
  if (levels_.size() > kHeldLevels) levels_.back().fd.reset();
  levels_.push_back(std::move(level));
  return {};
}

Error FolderWalk::leave(std::string& left) {
  if (levels_.size() < 2) return {ErrorCode::kInvalidArgument, shown_ + " is where the walk began"};
  Level& above = levels_[levels_.size() - 2];
  if (!above.fd) {
    UniqueFd up(openat(dir(), "..", kFolderFlags));
    struct stat status;
    if (!up || fstat(up.get(), &status) != 0) return errnoError(code_, action_, shownFolder() + "/..");
    // If the folder was moved meanwhile, its ".." leads to another parent, and the names left in
    // the level above would be looked up in the wrong place.
    if (status.st_dev != above.device || status.st_ino != above.inode) {
      return {ErrorCode::kChanged, shownFolder() + " was moved while it was read"};
    }
    above.fd = std::move(up);
  }
  left = std::move(levels_.back().name);
  relative_.resize(levels_.back().relativeLength);
  levels_.pop_back();
  return {};
}

}  // namespace drevix
