#include "authoring/patchfile/patch_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "authoring/patchfile/entry_writer.h"
#include "authoring/patchfile/file_content.h"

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

// Reads the header at `offset` into `entry`; false after noting a fault.
bool readEntryHeader(int fd, PatchIndex& index, uint64_t number, uint64_t offset, IndexedEntry& entry,
                     std::string& error) {
  uint64_t left = index.fileSize - offset;
  if (left < kEntryHeaderSize) {
    noteWalkFault(index, number, offset, "header is cut short: the file ends " + bytesText(left) + " into it");
    return false;
  }
  error = readAt(fd, offset, entry.raw.data(), kEntryHeaderSize);
  if (!error.empty()) return false;
  if (!hasEntryMagic(entry.raw.data())) {
    noteWalkFault(index, number, offset, "header does not begin with BZ2PATCH");
    return false;
  }
  entry.number = number;
  entry.offset = offset;
  entry.header = decodeEntryHeader(entry.raw.data());
  return true;
}

// Checks that the payload lies in the file; false after noting a fault.
bool placePayload(PatchIndex& index, IndexedEntry& entry) {
  uint64_t payload = decodePlain64(entry.raw.data() + kPayloadLengthOffset);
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

std::string walkEntries(int fd, PatchIndex& index) {
  uint64_t offset = kPatchFileHeaderSize;
  for (uint64_t number = 1; offset < index.fileSize; ++number) {
    IndexedEntry entry;
    std::string error;
    if (!readEntryHeader(fd, index, number, offset, entry, error)) return error;
    bool placed = placePayload(index, entry);
    index.entries.push_back(entry);
    if (!placed) return {};
    offset += kEntryHeaderSize + static_cast<uint64_t>(entry.header.payloadLength);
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
  uint8_t header[kPatchFileHeaderSize];
  std::string error = readAt(fd, 0, header, sizeof header);
  if (!error.empty()) return "cannot read the file header: " + error;
  if (!hasFileMagic(header)) return "not a patch file: it does not begin with DREVFILE";
  index.entryCount = decodePlain64(header + kEntryCountOffset);
  return walkEntries(fd, index);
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

std::string readPatchForUpdate(const std::string& path, PatchIndex& index) {
  index = PatchIndex{};
  struct stat status;
  if (stat(path.c_str(), &status) != 0 && errno == ENOENT) return {};
  UniqueFd fd;
  uint64_t size = 0;
  std::string error = openForReading(path, fd, size);
  if (!error.empty()) return error;
  if (size == 0) return {};
  error = readPatchIndex(fd.get(), size, index);
  if (!error.empty()) return path + ": " + error;
  if (!index.faults.empty()) return path + " is damaged: " + describeFault(index.faults.front());
  return {};
}

namespace {

// The new content of a patch file, written beside it under a fresh name. The
// file is removed again unless it is renamed over the target.
class Replacement {
 public:
  ~Replacement() {
    if (!tempPath_.empty()) unlink(tempPath_.c_str());
  }

  std::string create(const std::string& target);
  std::string write(const uint8_t* data, size_t size);
  std::string commit();

 private:
  std::string target_;
  std::string tempPath_;
  UniqueFd fd_;
};

// A symbolic link stays one: the file it points to is what gets replaced.
std::string resolveTarget(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(realpath(path.c_str(), nullptr), &std::free);
  return resolved ? std::string(resolved.get()) : path;
}

std::string Replacement::create(const std::string& path) {
  target_ = resolveTarget(path);
  struct stat status;
  bool exists = stat(target_.c_str(), &status) == 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = target_ + ".drevix-" + std::to_string(getpid()) + "-" + std::to_string(attempt);
    // 0666 lets the umask decide the mode of a patch file made from nothing.
    int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno == EEXIST) continue;
    if (fd < 0) return errnoMessage("cannot create a file beside", target_);
    tempPath_ = name;
    fd_.reset();
    fd_ = UniqueFd(fd);
    if (exists && fchmod(fd, status.st_mode & 07777) != 0) return errnoMessage("cannot set the mode of", name);
    return {};
  }
  return "cannot find a free name beside " + target_;
}

std::string Replacement::write(const uint8_t* data, size_t size) {
  std::string error = writeAll(fd_.get(), data, size);
  if (!error.empty()) return "cannot write " + target_ + ": " + error;
  return {};
}

std::string Replacement::commit() {
  if (fsync(fd_.get()) != 0) return errnoMessage("cannot write", target_);
  if (close(fd_.release()) != 0) return errnoMessage("cannot write", target_);
  if (rename(tempPath_.c_str(), target_.c_str()) != 0) return errnoMessage("cannot rename a file over", target_);
  tempPath_.clear();
  // Make the rename itself durable; failing here loses nothing already done.
  std::string directory = target_.substr(0, target_.find_last_of('/') + 1);
  UniqueFd dir(open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) fsync(dir.get());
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

std::string copyKeptEntries(const std::string& path, const PatchIndex& index, const std::vector<bool>& keep,
                            Replacement& to) {
  if (std::find(keep.begin(), keep.end(), true) == keep.end()) return {};
  UniqueFd from;
  uint64_t size = 0;
  std::string error = openForReading(path, from, size);
  if (!error.empty()) return error;
  if (size != index.fileSize) return path + " changed while it was being updated";
  for (size_t i = 0; i < index.entries.size() && error.empty(); ++i) {
    if (!keep[i]) continue;
    const IndexedEntry& entry = index.entries[i];
    uint64_t length = kEntryHeaderSize + static_cast<uint64_t>(entry.header.payloadLength);
    error = copyRange(from.get(), path, entry.offset, length, to);
  }
  return error;
}

// Writes header, kept entries and added entries beside `path`, then renames.
std::string rewritePatchFile(const std::string& path, const PatchIndex& index, const std::vector<bool>& keep,
                             const std::vector<std::vector<uint8_t>>& added) {
  uint64_t count = static_cast<uint64_t>(std::count(keep.begin(), keep.end(), true)) + added.size();
  Replacement replacement;
  std::string error = replacement.create(path);
  if (!error.empty()) return error;
  std::vector<uint8_t> header = patchFileHeader(count);
  error = replacement.write(header.data(), header.size());
  if (error.empty()) error = copyKeptEntries(path, index, keep, replacement);
  for (size_t i = 0; error.empty() && i < added.size(); ++i)
    error = replacement.write(added[i].data(), added[i].size());
  if (!error.empty()) return error;
  return replacement.commit();
}

bool isWholeEntry(const std::vector<uint8_t>& entry) {
  if (entry.size() < kEntryHeaderSize || !hasEntryMagic(entry.data())) return false;
  uint64_t payload = decodePlain64(entry.data() + kPayloadLengthOffset);
  return payload == entry.size() - kEntryHeaderSize;
}

}  // namespace

std::string editPatchFile(const std::string& path, const EditPlanner& plan) {
  PatchIndex index;
  std::string error = readPatchForUpdate(path, index);
  if (!error.empty()) return error;
  PatchEdit edit;
  error = plan(index, edit);
  if (!error.empty()) return error;
  if (edit.keep.empty()) edit.keep.assign(index.entries.size(), true);
  if (edit.keep.size() != index.entries.size()) return "an edit must say of every entry whether it stays";
  for (const auto& entry : edit.added) {
    if (!isWholeEntry(entry)) return "cannot append: not one whole entry";
  }
  if (edit.added.size() > INT64_MAX - index.entries.size()) return "too many entries for one patch file";
  return rewritePatchFile(path, index, edit.keep, edit.added);
}

std::string appendEntries(const std::string& path, const std::vector<std::vector<uint8_t>>& entries) {
  return editPatchFile(path, [&entries](const PatchIndex&, PatchEdit& edit) {
    edit.added = entries;
    return std::string();
  });
}

std::string removeEntries(const std::string& path, const std::vector<uint64_t>& numbers) {
  return editPatchFile(path, [&](const PatchIndex& current, PatchEdit& edit) {
    edit.keep.assign(current.entries.size(), true);
    for (uint64_t number : numbers) {
      if (number == 0 || number > edit.keep.size()) {
        return path + " has " + std::to_string(edit.keep.size()) + (edit.keep.size() == 1 ? " entry" : " entries") +
               "; there is no entry " + std::to_string(number);
      }
      if (!edit.keep[number - 1]) return "entry " + std::to_string(number) + " is named twice";
      edit.keep[number - 1] = false;
    }
    return std::string();
  });
}

}  // namespace drevix
