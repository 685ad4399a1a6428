#include "authoring/patchfile/patch_file.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <thread>

#include "authoring/patchfile/entry_writer.h"
#include "authoring/patchfile/file_content.h"
#include "common/signal_cleanup.h"
#include "common/write_all.h"

namespace drevix {
namespace {

constexpr uint64_t kTopBit = uint64_t{1} << 63;
constexpr size_t kCopyPiece = 65536;

std::string bytesText(uint64_t count) { return std::to_string(count) + (count == 1 ? " byte" : " bytes"); }

// A damaged spot behind the entries that entryCount announces is stray data
// rather than a damaged entry.
void noteWalkFault(PatchIndex& index, uint64_t number, uint64_t offset, const std::string& text) {
  if (number > index.entryCount && !index.entries.empty()) {
    index.faults.push_back(
        {0, bytesText(index.fileSize - offset) + " after entry " + std::to_string(number - 1) + " are not an entry"});
  } else {
    index.faults.push_back({number, text});
  }
}

// Reads the header at `offset` into `entry`; false after noting a fault,
// or with `error` telling why the file cannot be read.
bool readEntryHeader(EntryWalk& walk, const DescriptorSource& source, PatchIndex& index, uint64_t offset,
                     IndexedEntry& entry, std::string& error) {
  uint64_t number = index.entries.size() + 1;
  switch (walk.next(entry)) {
    case WalkStep::kRead: break;
    case WalkStep::kShort:
      error = source.error().detail();
      if (error.empty()) {
        noteWalkFault(index, number, offset,
                      "header is cut short: the file ends " + bytesText(index.fileSize - offset) + " into it");
      }
      return false;
    case WalkStep::kWrongMagic:
    case WalkStep::kBeyondPositions:  // never: every payload placed lies within the file
      noteWalkFault(index, number, offset, "header does not begin with BZ2PATCH");
      return false;
  }
  entry.header = decodeEntryHeader(entry.raw.data());
  return true;
}

// Checks that the payload lies in the file; false after noting a fault.
bool placePayload(PatchIndex& index, IndexedEntry& entry) {
  uint64_t payload = entry.payloadLength();
  if (payload & kTopBit) {
    index.faults.push_back({entry.number, "payloadLength has its top bit set"});
    return false;
  }
  uint64_t room = index.fileSize - entry.offset - kEntryHeaderSize;
  if (payload > room) {
    index.faults.push_back({entry.number, "payload runs " + bytesText(payload - room) + " past the end of the file"});
    return false;
  }
  entry.payloadInFile = true;
  return true;
}

// To the end of the file, whatever the count says.
std::string walkEntries(EntryWalk& walk, const DescriptorSource& source, PatchIndex& index) {
  for (uint64_t offset; walk.nextOffset(offset) && offset < index.fileSize;) {
    IndexedEntry entry;
    std::string error;
    if (!readEntryHeader(walk, source, index, offset, entry, error)) return error;
    bool placed = placePayload(index, entry);
    index.entries.push_back(entry);
    if (!placed) return {};
  }
  if (index.entryCount != index.entries.size()) {
    index.faults.push_back({0, "entryCount is " + std::to_string(index.entryCount) + " but the file holds " +
                                   std::to_string(index.entries.size()) +
                                   (index.entries.size() == 1 ? " entry" : " entries")});
  }
  return {};
}

}  // namespace

std::string describeFault(const PatchFault& fault) {
  if (fault.entry == 0) return "file: " + fault.text;
  return "entry " + std::to_string(fault.entry) + ": " + fault.text;
}

std::string readPatchIndex(int fd, uint64_t fileSize, PatchIndex& index) {
  index = PatchIndex{};
  index.fileSize = fileSize;
  if (fileSize < kPatchFileHeaderSize) return "not a patch file: it is shorter than the 16-byte file header";
  DescriptorSource source(fd, fileSize);
  EntryWalk walk(source);
  switch (walk.readFileHeader()) {
    case WalkStep::kRead: break;
    case WalkStep::kWrongMagic: return "not a patch file: it does not begin with DREVFILE";
    default: return "cannot read the file header: " + source.error().detail();
  }
  index.entryCount = walk.entryCount();
  return walkEntries(walk, source, index);
}

std::string readPatchIndex(const std::string& path, PatchIndex& index) {
  UniqueFd fd;
  uint64_t size = 0;
  std::string error = openForReading(path, fd, size);
  if (!error.empty()) return error;
  error = readPatchIndex(fd.get(), size, index);
  if (!error.empty()) return path + ": " + error;
  return {};
}

namespace {

// Indexes the patch file open as `fd` for a change: an empty file has no
// entries, a damaged one is refused.
std::string indexForUpdate(int fd, uint64_t size, const std::string& path, PatchIndex& index) {
  index = PatchIndex{};
  if (size == 0) return {};
  std::string error = readPatchIndex(fd, size, index);
  if (!error.empty()) return path + ": " + error;
  if (!index.faults.empty()) return path + " is damaged: " + describeFault(index.faults.front());
  return {};
}

}  // namespace

std::string readPatchForUpdate(const std::string& path, PatchIndex& index) {
  index = PatchIndex{};
  struct stat status;
  if (stat(path.c_str(), &status) != 0 && errno == ENOENT) return {};
  UniqueFd fd;
  std::string error = openForReading(path, fd, status);
  if (!error.empty()) return error;
  return indexForUpdate(fd.get(), static_cast<uint64_t>(status.st_size), path, index);
}

namespace {

constexpr int kMaxLinks = 40;  // as many as the kernel follows in one lookup
constexpr auto kUntoldWait = std::chrono::seconds(1);
constexpr auto kLockPoll = std::chrono::milliseconds(50);

// The file an edit replaces: PATCH with its symbolic links followed, as the
// name `name` in the directory open as `dir`. Everything made, renamed and
// flushed there goes through `dir`, so the length of the path never matters.
struct EditTarget {
  std::string path;  // PATCH as given, for messages
  UniqueFd dir;
  std::string name;
};

// Follows the links one by one rather than with realpath(), so that a
// dangling link leads to the file it names, which is then created.
std::string followLinks(const std::string& path, std::string& target) {
  target = path;
  for (int links = 0;; ++links) {
    struct stat status;
    if (lstat(target.c_str(), &status) != 0 || !S_ISLNK(status.st_mode)) return {};
    if (links == kMaxLinks) {
      errno = ELOOP;
      return errnoMessage("cannot open", path);
    }
    char buffer[PATH_MAX];
    ssize_t length = readlink(target.c_str(), buffer, sizeof buffer);
    if (length < 0) return errnoMessage("cannot open", path);
    if (static_cast<size_t>(length) == sizeof buffer) {
      errno = ENAMETOOLONG;
      return errnoMessage("cannot open", path);
    }
    std::string link(buffer, static_cast<size_t>(length));
    // A relative link starts from the directory that holds it. Joined as
    // text, without folding "..", the kernel reads it as it reads the link.
    target = link[0] == '/' ? link : target.substr(0, target.find_last_of('/') + 1) + link;
  }
}

std::string openTarget(EditTarget& target) {
  std::string file;
  std::string error = followLinks(target.path, file);
  if (!error.empty()) return error;
  size_t slash = file.find_last_of('/');
  std::string dir = slash == std::string::npos ? "." : file.substr(0, slash == 0 ? 1 : slash);
  target.name = slash == std::string::npos ? file : file.substr(slash + 1);
  if (target.name.empty() || target.name == "." || target.name == "..") return target.path + " is not a regular file";
  // Reading the directory is needed only to flush it after the rename.
  target.dir = UniqueFd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target.dir && errno == EACCES) target.dir = UniqueFd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!target.dir) return errnoMessage("cannot create a file beside", target.path);
  return {};
}

// Edits of one PATCH take turns under flock() on PATCH itself. That lock
// belongs to the open file, so the kernel drops it when its holder dies,
// however it dies, and it leaves nothing behind: no lock file to create,
// share, clean up or find stale. Its one catch is that an edit replaces
// PATCH, so a waiter may hold the lock of a file that is no longer PATCH;
// the caller checks the name after locking and starts again if so. Where
// the file system offers no locks, edits go on without one, as before.
void lockForEdit(int fd, const std::function<void()>& onWait, bool& told) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
  if (onWait && !told) {
    // A short wait goes unsaid; a longer one is told, once.
    for (std::chrono::milliseconds waited{0}; waited < kUntoldWait; waited += kLockPoll) {
      std::this_thread::sleep_for(kLockPoll);
      if (flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) return;
    }
    onWait();
    told = true;
  }
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
}

// Whether the target's name still leads to `locked`: the edit that held the
// lock before may have renamed its new file over the one we locked.
bool stillNamed(const EditTarget& target, const struct stat& locked) {
  struct stat named;
  return fstatat(target.dir.get(), target.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == locked.st_dev && named.st_ino == locked.st_ino;
}

// The side file's name: the target's, shortened if need be so that the
// suffix fits within the file system's limit on one name.
std::string sideName(const std::string& name, int attempt) {
  std::string suffix = ".drevix-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
  return name.substr(0, std::min(name.size(), size_t{NAME_MAX} - suffix.size())) + suffix;
}

// The new content of a patch file, written beside it under a fresh name.
// The file is removed again unless it is renamed to the target, and a
// terminating signal removes it too.
class Replacement {
 public:
  explicit Replacement(const EditTarget& target) : target_(target) {}
  // The side file goes with cleanup_ unless it was renamed into place.
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  std::string create(mode_t mode);
  std::string takeAttributes(const struct stat& old);
  std::string write(const uint8_t* data, size_t size);
  // Renames the new file over the target.
  std::string replace();
  // Gives the new file the target's name only while nothing has it; sets
  // `taken` when another edit created the target first.
  std::string createTarget(bool& taken);

 private:
  std::string flush();
  void settle();

  const EditTarget& target_;
  std::string name_;
  UniqueFd fd_;
  OwnedTempFile cleanup_;
};

std::string Replacement::create(mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = sideName(target_.name, attempt);
    int fd = cleanup_.create(target_.dir.get(), name.c_str(), O_WRONLY | O_CLOEXEC, mode);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return errnoMessage("cannot create a file beside", target_.path);
    name_ = name;
    fd_ = UniqueFd(fd);
    return {};
  }
  return "cannot find a free name beside " + target_.path;
}

// Owner and group are kept where the system lets this user set them (the
// superuser; an owner keeping a group of theirs); otherwise the new file is
// the editor's, as every file it makes.
std::string Replacement::takeAttributes(const struct stat& old) {
  if (fchown(fd_.get(), old.st_uid, old.st_gid) != 0) {
    if (errno != EPERM) return errnoMessage("cannot set the owner of", target_.path);
    if (fchown(fd_.get(), static_cast<uid_t>(-1), old.st_gid) != 0 && errno != EPERM) {
      return errnoMessage("cannot set the group of", target_.path);
    }
  }
  // After fchown, which would clear the set-user-ID and set-group-ID bits.
  if (fchmod(fd_.get(), old.st_mode & 07777) != 0) return errnoMessage("cannot set the mode of", target_.path);
  return {};
}

std::string Replacement::write(const uint8_t* data, size_t size) {
  if (!writeAll(fd_.get(), data, size)) return errnoMessage("cannot write", target_.path);
  return {};
}

std::string Replacement::flush() {
  if (fsync(fd_.get()) != 0 || close(fd_.release()) != 0) return errnoMessage("cannot write", target_.path);
  return {};
}

void Replacement::settle() {
  name_.clear();
  cleanup_.disown();
  // Make the rename itself durable; failing here loses nothing already done.
  fsync(target_.dir.get());
}

std::string Replacement::replace() {
  std::string error = flush();
  if (!error.empty()) return error;
  int dir = target_.dir.get();
  if (renameat(dir, name_.c_str(), dir, target_.name.c_str()) != 0) {
    return errnoMessage("cannot rename a file over", target_.path);
  }
  settle();
  return {};
}

std::string Replacement::createTarget(bool& taken) {
  std::string error = flush();
  if (!error.empty()) return error;
  int dir = target_.dir.get();
  bool moved = renameat2(dir, name_.c_str(), dir, target_.name.c_str(), RENAME_NOREPLACE) == 0;
  if (!moved && (errno == EINVAL || errno == ENOSYS)) {
    // A file system without RENAME_NOREPLACE: a hard link refuses a taken
    // name just as well.
    moved = linkat(dir, name_.c_str(), dir, target_.name.c_str(), 0) == 0;
    if (moved) unlinkat(dir, name_.c_str(), 0);
  }
  if (!moved) {
    taken = errno == EEXIST;
    return errnoMessage("cannot rename a file over", target_.path);
  }
  settle();
  return {};
}

bool isWholeEntry(const std::vector<uint8_t>& entry) {
  if (entry.size() < kEntryHeaderSize || !hasEntryMagic(entry.data())) return false;
  uint64_t payload = decodePlain64(entry.data() + kPayloadLengthOffset);
  return payload == entry.size() - kEntryHeaderSize;
}

std::string planEdit(const EditPlanner& plan, const PatchIndex& index, PatchEdit& edit) {
  std::string error = plan(index, edit);
  if (!error.empty()) return error;
  if (edit.keep.empty()) edit.keep.assign(index.entries.size(), true);
  if (edit.keep.size() != index.entries.size()) return "an edit must say of every entry whether it stays";
  for (const auto& entry : edit.added) {
    if (!isWholeEntry(entry)) return "cannot append: not one whole entry";
  }
  if (edit.added.size() > INT64_MAX - index.entries.size()) return "too many entries for one patch file";
  return {};
}

std::string copyRange(int from, const std::string& path, uint64_t offset, uint64_t length, Replacement& to) {
  std::vector<uint8_t> piece(kCopyPiece);
  while (length > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(length, piece.size()));
    std::string error = readAt(from, offset, piece.data(), want);
    if (!error.empty()) return "cannot read " + path + ": " + error;
    error = to.write(piece.data(), want);
    if (!error.empty()) return error;
    offset += want;
    length -= want;
  }
  return {};
}

// Writes the file header, the kept entries of the file open as `from` and
// the added entries.
std::string writeContent(Replacement& to, int from, const std::string& path, const PatchIndex& index,
                         const PatchEdit& edit) {
  uint64_t count = static_cast<uint64_t>(std::count(edit.keep.begin(), edit.keep.end(), true)) + edit.added.size();
  std::vector<uint8_t> header = patchFileHeader(count);
  std::string error = to.write(header.data(), header.size());
  for (size_t i = 0; error.empty() && i < index.entries.size(); ++i) {
    if (!edit.keep[i]) continue;
    const IndexedEntry& entry = index.entries[i];
    uint64_t length = kEntryHeaderSize + static_cast<uint64_t>(entry.header.payloadLength);
    error = copyRange(from, path, entry.offset, length, to);
  }
  for (size_t i = 0; error.empty() && i < edit.added.size(); ++i) {
    error = to.write(edit.added[i].data(), edit.added[i].size());
  }
  return error;
}

// PATCH is missing: the new file gets its name only if no other edit made
// one meanwhile.
std::string createPatchFile(const EditTarget& target, const EditPlanner& plan, bool& taken) {
  PatchIndex index;
  PatchEdit edit;
  std::string error = planEdit(plan, index, edit);
  if (!error.empty()) return error;
  Replacement replacement(target);
  // 0666: the umask decides the mode of a patch file made from nothing.
  error = replacement.create(0666);
  if (error.empty()) error = writeContent(replacement, -1, target.path, index, edit);
  if (error.empty()) error = replacement.createTarget(taken);
  return error;
}

// PATCH is open as `fd`, locked, and still has its name.
std::string rewriteLocked(const EditTarget& target, int fd, const struct stat& status, const EditPlanner& plan) {
  PatchIndex index;
  std::string error = indexForUpdate(fd, static_cast<uint64_t>(status.st_size), target.path, index);
  if (!error.empty()) return error;
  PatchEdit edit;
  error = planEdit(plan, index, edit);
  if (!error.empty()) return error;
  Replacement replacement(target);
  // 0600 until it has the owner and the mode of the file it replaces.
  error = replacement.create(0600);
  if (error.empty()) error = replacement.takeAttributes(status);
  if (error.empty()) error = writeContent(replacement, fd, target.path, index, edit);
  if (error.empty()) error = replacement.replace();
  return error;
}

}  // namespace

std::string editPatchFile(const std::string& path, const EditPlanner& plan) {
  return editPatchFile(path, plan, nullptr);
}

std::string editPatchFile(const std::string& path, const EditPlanner& plan, const std::function<void()>& onWait) {
  bool told = false;
  for (;;) {
    EditTarget target{path, UniqueFd(), std::string()};
    std::string error = openTarget(target);
    if (!error.empty()) return error;
    // O_NONBLOCK: a FIFO in PATCH's place is refused below, not waited on.
    UniqueFd fd(openat(target.dir.get(), target.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      bool taken = false;
      error = createPatchFile(target, plan, taken);
      if (taken) continue;  // another edit made PATCH first: edit that one
      return error;
    }
    if (!fd && errno == ELOOP) continue;  // became a link after its links were followed
    if (!fd) return errnoMessage("cannot open", path);
    struct stat status;
    if (fstat(fd.get(), &status) != 0) return errnoMessage("cannot examine", path);
    if (!S_ISREG(status.st_mode)) return path + " is not a regular file";
    lockForEdit(fd.get(), onWait, told);
    // Read again under the lock: the size is what the last edit left.
    if (fstat(fd.get(), &status) != 0) return errnoMessage("cannot examine", path);
    if (!stillNamed(target, status)) continue;  // replaced while we waited: edit the new file
    return rewriteLocked(target, fd.get(), status, plan);
  }
}

std::string appendEntries(const std::string& path, const std::vector<std::vector<uint8_t>>& entries) {
  return editPatchFile(path, [&entries](const PatchIndex&, PatchEdit& edit) {
    edit.added = entries;
    return std::string();
  });
}

std::string planRemoval(const std::string& path, const PatchIndex& current, const std::vector<uint64_t>& numbers,
                        PatchEdit& edit) {
  edit.keep.assign(current.entries.size(), true);
  for (uint64_t number : numbers) {
    if (number == 0 || number > edit.keep.size()) {
      return path + " has " + std::to_string(edit.keep.size()) + (edit.keep.size() == 1 ? " entry" : " entries") +
             "; there is no entry " + std::to_string(number);
    }
    if (!edit.keep[number - 1]) return "entry " + std::to_string(number) + " is named twice";
    edit.keep[number - 1] = false;
  }
  return {};
}

std::string removeEntries(const std::string& path, const std::vector<uint64_t>& numbers) {
  return editPatchFile(path, [&](const PatchIndex& current, PatchEdit& edit) {
    return planRemoval(path, current, numbers, edit);
  });
}

}  // namespace drevix
