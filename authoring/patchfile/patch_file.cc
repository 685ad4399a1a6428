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

#include "authoring/patchfile/entry_writer.h"
#include "authoring/patchfile/file_content.h"
#include "common/lock_wait.h"
#include "common/replace_file.h"
#include "common/target_place.h"

namespace drevix {
Error readPatchIndex(const std::string& path, PatchIndex& index) {
  UniqueFd fd;
  uint64_t size = 0;
  Error error = openForReading(path, ErrorCode::kPatchUnreadable, fd, size);
  if (error) return error;
  error = readPatchIndex(fd.get(), size, index);
  if (error) return {error.code(), path + ": " + error.detail()};
  return {};
}

namespace {

// Indexes the patch file open as `fd` for a change: an empty file has no
// entries, a damaged one is refused.
Error indexForUpdate(int fd, uint64_t size, const std::string& path, PatchIndex& index) {
  index = PatchIndex{};
  if (size == 0) return {};
  Error error = readPatchIndex(fd, size, index);
  if (error) return {error.code(), path + ": " + error.detail()};
  if (!index.faults.empty()) {
    return {ErrorCode::kPatchDamaged, path + " is damaged: " + describeFault(index.faults.front())};
  }
  return {};
}

}  // namespace

Error readPatchForUpdate(const std::string& path, PatchIndex& index) {
  index = PatchIndex{};
  struct stat status;
  if (stat(path.c_str(), &status) != 0 && errno == ENOENT) return {};
  UniqueFd fd;
  Error error = openForReading(path, ErrorCode::kPatchUnreadable, fd, status);
  if (error) return error;
  return indexForUpdate(fd.get(), static_cast<uint64_t>(status.st_size), path, index);
}

namespace {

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

Error notRegular(const std::string& path) { return {ErrorCode::kPatchUnreadable, path + " is not a regular file"}; }

Error openTarget(EditTarget& target) {
  // A path ending in a directory's name is never a patch file, whatever is
  // there or not.
  std::string last = target.path.substr(target.path.find_last_of('/') + 1);
  if (last.empty() || last == "." || last == "..") return notRegular(target.path);
  TargetPlace place;
  PlaceFault fault;
  if (!findTargetPlace(target.path.c_str(), place, &fault)) {
    if (fault == PlaceFault::kLink) return errnoFailure(ErrorCode::kPatchUnreadable, "cannot open", target.path);
    return errnoFailure(ErrorCode::kCannotWrite, "cannot create a file beside", target.path);
  }
  if (place.name.empty() || place.name == "." || place.name == "..") return notRegular(target.path);
  target.dir = std::move(place.dir);
  target.name = std::move(place.name);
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
  // A short wait goes unsaid; a longer one is told, once.
  const bool tell = onWait && !told;
  const auto untold = tell ? std::chrono::steady_clock::now() + kUntoldWait : std::chrono::steady_clock::now();
  if (lockBefore(fd, untold, kLockPoll, "").code() != ErrorCode::kBusy) return;
  if (tell) {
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

// Makes a file under a free side name beside the target.
Error createSideFile(ReplaceFile& file, const EditTarget& target, int flags, mode_t mode) {
  return file.create([&target](int attempt) { return sideName(target.name, attempt); }, flags, mode);
}

// The new content of a patch file, beside it under a fresh side name.
class Replacement {
 public:
  explicit Replacement(const EditTarget& target) : file_(target.dir.get(), target.name, target.path), target_(target) {}

  Error create(mode_t mode) { return spaceTold(createSideFile(file_, target_, O_WRONLY | O_CLOEXEC, mode)); }
  Error takeAttributes(const struct stat& old) { return spaceTold(file_.takeAttributes(old)); }
  Error write(const uint8_t* data, size_t size) { return spaceTold(file_.write(data, size)); }
  int fd() const { return file_.fd(); }
  const std::string& shown() const { return target_.path; }
  // Renames the new file over the target.
  Error replace() { return spaceTold(file_.replace()); }
  // Gives the new file the target's name only while nothing has it; sets
  // `taken` when another edit created the target first.
  Error createTarget(bool& taken) { return spaceTold(file_.createTarget(taken)); }

 private:
  // A write that failed for want of room is kNoSpace: the errno of the
  // failure is still there, as making the message sets none.
  static Error spaceTold(Error error) {
    if (error && (errno == ENOSPC || errno == EDQUOT)) return {ErrorCode::kNoSpace, error.detail()};
    return error;
  }

  ReplaceFile file_;
  const EditTarget& target_;
};

// An added entry must be one whole entry: a header whose payloadLength
// accounts for every byte after it.
Error notWhole() { return {ErrorCode::kInvalidArgument, "cannot append: not one whole entry"}; }

Error checkWholeEntry(const AddedEntry& entry) {
  uint64_t length = entry.fd < 0 ? entry.bytes.size() : entry.length;
  if (length < kEntryHeaderSize) return notWhole();
  uint8_t header[kEntryHeaderSize];
  if (entry.fd < 0) {
    std::memcpy(header, entry.bytes.data(), kEntryHeaderSize);
  } else {
    if (Error error = readAt(entry.fd, entry.offset, header, kEntryHeaderSize, entry.unreadable,
                             "cannot read " + entry.file + ": ")) {
      return error;
    }
  }
  if (!hasEntryMagic(header) || decodePlain64(header + kPayloadLengthOffset) != length - kEntryHeaderSize) {
    return notWhole();
  }
  return {};
}

Error planEdit(const EditPlanner& plan, const PatchIndex& index, PatchEdit& edit) {
  Error error = plan(index, edit);
  if (error) return error;
  if (edit.keep.empty()) edit.keep.assign(index.entries.size(), true);
  if (edit.keep.size() != index.entries.size()) {
    return {ErrorCode::kInternal, "an edit must say of every entry whether it stays"};
  }
  for (const AddedEntry& entry : edit.added) {
    error = checkWholeEntry(entry);
    if (error) return error;
  }
  if (edit.added.size() > INT64_MAX - index.entries.size()) {
    return {ErrorCode::kInvalidArgument, "too many entries for one patch file"};
  }
  return {};
}

Error copyRange(int from, const std::string& path, ErrorCode unreadable, uint64_t offset, uint64_t length,
                Replacement& to) {
  if (length > 0 && offset > static_cast<uint64_t>(INT64_MAX)) {
    return {unreadable, "cannot read " + path + ": offset beyond the end of the file"};
  }
  CopyRequest request = copyOfRange(from, path, unreadable, offset, length);
  request.to = to.fd();
  request.writeAction = "cannot write " + to.shown();
  return copyBytes(request);
}

// Writes the file header, the kept entries of the file open as `from` and
// the added entries.
Error writeContent(Replacement& to, int from, const std::string& path, const PatchIndex& index,
                   const PatchEdit& edit) {
  uint64_t count = static_cast<uint64_t>(std::count(edit.keep.begin(), edit.keep.end(), true)) + edit.added.size();
  std::vector<uint8_t> header = patchFileHeader(count);
  Error error = to.write(header.data(), header.size());
  for (size_t i = 0; !error && i < index.entries.size(); ++i) {
    if (!edit.keep[i]) continue;
    const IndexedEntry& entry = index.entries[i];
    uint64_t length = kEntryHeaderSize + static_cast<uint64_t>(entry.header.payloadLength);
    error = copyRange(from, path, ErrorCode::kPatchUnreadable, entry.offset, length, to);
  }
  for (size_t i = 0; !error && i < edit.added.size(); ++i) {
    const AddedEntry& entry = edit.added[i];
    error = entry.fd < 0 ? to.write(entry.bytes.data(), entry.bytes.size())
                         : copyRange(entry.fd, entry.file, entry.unreadable, entry.offset, entry.length, to);
  }
  return error;
}

// PATCH is missing: the new file gets its name only if no other edit made
// one meanwhile.
Error createPatchFile(const EditTarget& target, const EditPlanner& plan, bool& taken) {
  PatchIndex index;
  PatchEdit edit;
  Error error = planEdit(plan, index, edit);
  if (error) return error;
  Replacement replacement(target);
  // 0666: the umask decides the mode of a patch file made from nothing.
  error = replacement.create(0666);
  if (!error) error = writeContent(replacement, -1, target.path, index, edit);
  if (!error) error = replacement.createTarget(taken);
  return error;
}

// PATCH is open as `fd`, locked, and still has its name.
Error rewriteLocked(const EditTarget& target, int fd, const struct stat& status, const EditPlanner& plan) {
  PatchIndex index;
  Error error = indexForUpdate(fd, static_cast<uint64_t>(status.st_size), target.path, index);
  if (error) return error;
  PatchEdit edit;
  error = planEdit(plan, index, edit);
  if (error) return error;
  Replacement replacement(target);
  // 0600 until it has the owner and the mode of the file it replaces.
  error = replacement.create(0600);
  if (!error) error = replacement.takeAttributes(status);
  if (!error) error = writeContent(replacement, fd, target.path, index, edit);
  if (!error) error = replacement.replace();
  return error;
}

}  // namespace

Error editPatchFile(const std::string& path, const EditPlanner& plan) {
  return editPatchFile(path, plan, nullptr);
}

Error editPatchFile(const std::string& path, const EditPlanner& plan, const std::function<void()>& onWait) {
  bool told = false;
  for (;;) {
    EditTarget target{path, UniqueFd(), std::string()};
    Error error = openTarget(target);
    if (error) return error;
    // O_NONBLOCK: a FIFO in PATCH's place is refused below, not waited on.
    UniqueFd fd(openat(target.dir.get(), target.name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (!fd && errno == ENOENT) {
      bool taken = false;
      error = createPatchFile(target, plan, taken);
      if (taken) continue;  // another edit made PATCH first: edit that one
      return error;
    }
    if (!fd && errno == ELOOP) continue;  // became a link after its links were followed
    if (!fd) return errnoFailure(ErrorCode::kPatchUnreadable, "cannot open", path);
    struct stat status;
    if (fstat(fd.get(), &status) != 0) return errnoFailure(ErrorCode::kPatchUnreadable, "cannot examine", path);
    if (!S_ISREG(status.st_mode)) return notRegular(path);
    lockForEdit(fd.get(), onWait, told);
    // Read again under the lock: the size is what the last edit left.
    if (fstat(fd.get(), &status) != 0) return errnoFailure(ErrorCode::kPatchUnreadable, "cannot examine", path);
    if (!stillNamed(target, status)) continue;  // replaced while we waited: edit the new file
    return rewriteLocked(target, fd.get(), status, plan);
  }
}

Error createScratchBeside(const std::string& path, UniqueFd& fd) {
  EditTarget target{path, UniqueFd(), std::string()};
  Error error = openTarget(target);
  if (error) return error;
  ReplaceFile scratch(target.dir.get(), target.name, target.path);
  Error made = createSideFile(scratch, target, O_RDWR | O_CLOEXEC, 0600);
  if (made && (errno == ENOSPC || errno == EDQUOT)) return {ErrorCode::kNoSpace, made.detail()};
  if (made) return made;
  fd = scratch.unnamed();
  return {};
}

Error appendWholeEntries(const std::string& path, const std::vector<std::vector<uint8_t>>& entries) {
  return editPatchFile(path, [&entries](const PatchIndex&, PatchEdit& edit) {
    edit.added.clear();
    for (const std::vector<uint8_t>& entry : entries) {
      edit.added.emplace_back();
      edit.added.back().bytes = entry;
    }
    return Error();
  });
}

Error planRemoval(const std::string& path, const PatchIndex& current, const std::vector<uint64_t>& numbers,
                  PatchEdit& edit) {
  edit.keep.assign(current.entries.size(), true);
  for (uint64_t number : numbers) {
    if (number == 0 || number > edit.keep.size()) {
      return {ErrorCode::kRefused, path + " has " + std::to_string(edit.keep.size()) +
                                       (edit.keep.size() == 1 ? " entry" : " entries") + "; there is no entry " +
                                       std::to_string(number)};
    }
    if (!edit.keep[number - 1]) return {ErrorCode::kRefused, "entry " + std::to_string(number) + " is named twice"};
    edit.keep[number - 1] = false;
  }
  return {};
}

Error removeEntries(const std::string& path, const std::vector<uint64_t>& numbers) {
  return editPatchFile(path, [&](const PatchIndex& current, PatchEdit& edit) {
    return planRemoval(path, current, numbers, edit);
  });
}

}  // namespace drevix
