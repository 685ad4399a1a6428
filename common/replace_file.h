// A file's new content, written beside it under a side name and renamed over
// it, so that a failure or a crash leaves the old file or the new one, never
// a mixture. The side file belongs to the object: it is removed when the
// object goes, and by a terminating signal where the program installed the
// cleanup (common/signal_cleanup.h), unless it was renamed into place.
#ifndef DREVIX_COMMON_REPLACE_FILE_H_
#define DREVIX_COMMON_REPLACE_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>

#include "common/signal_cleanup.h"
#include "common/unique_fd.h"
#include "drevix/errors.h"

namespace drevix {

// Gives the side name to try at each attempt, from 0.
using SideNamer = std::function<std::string(int attempt)>;

class ReplaceFile {
 public:
  // `dir` is the open directory that holds the file `name` and stays open
  // as long as this; `shown` names the file in messages.
  ReplaceFile(int dir, std::string name, std::string shown);
  ReplaceFile(const ReplaceFile&) = delete;
  ReplaceFile& operator=(const ReplaceFile&) = delete;

  // Creates the side file (O_CREAT | O_EXCL | `flags`) under the first free
  // name `namer` gives in 100 attempts. On failure errno is still the
  // system's, for callers that choose a fallback by it.
  Error create(const SideNamer& namer, int flags, mode_t mode);
  int fd() const { return fd_.get(); }
  const std::string& shown() const { return shown_; }
  // Owner and group where the system lets this user set them (the
  // superuser; an owner keeping a group of theirs), then the mode.
  Error takeAttributes(const struct stat& old);
  // Access and modification times; a failure, like a failed utime, is let be.
  void takeTimes(const struct stat& old);
  Error write(const uint8_t* data, size_t size);
  // Syncs (unless not `sync`) and closes the side file.
  Error flush(bool sync = true);
  // Renames the side file over the file; the directory is synced after.
  // False from `durable` when that sync failed: a crash may undo the rename.
  // Without `sync`, the file and its folder are not synced: for a caller
  // that syncs the whole file system itself before it relies on them.
  Error replace(bool* durable = nullptr, bool sync = true);
  // Gives the side file the file's name only while nothing has it; sets
  // `taken` when something does.
  Error createTarget(bool& taken);
  // Removes the side file's name and hands over its descriptor: scratch
  // space that no one else can reach and that goes with its last close.
  UniqueFd unnamed() {
    owned_.remove();
    return std::move(fd_);
  }

 private:
  bool settle(bool sync = true);

  int dir_;
  std::string name_;
  std::string shown_;
  std::string side_;
  UniqueFd fd_;
  OwnedTempFile owned_;
};

// Syncs a directory after a rename in it. One open for search only, or on
// a file system that does not sync directories, cannot be synced and is
// let be; any other failure is reported.
bool syncDirectory(int dir);

}  // namespace drevix

#endif  // DREVIX_COMMON_REPLACE_FILE_H_
