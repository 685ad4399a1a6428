#include "authoring/patchfile/entry_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "authoring/patchfile/entry_builder.h"
#include "authoring/patchfile/file_content.h"
#include "authoring/patchfile/patch_file.h"
#include "authoring/patchfile/verify.h"
#include "common/replace_file.h"

namespace drevix {
namespace {

std::string hex64(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof text, "%016llX", static_cast<unsigned long long>(value));
  return text;
}

// Whether the header is that of the entry asked for, field by field.
bool madeFor(const EntryHeader& header, const EntryIdentity& identity) {
  return header.oldDigest == identity.oldDigest && header.newDigest == identity.newDigest &&
         header.oldSize >= 0 && static_cast<uint64_t>(header.oldSize) == identity.oldSize && header.newSize >= 0 &&
         static_cast<uint64_t>(header.newSize) == identity.newSize && header.newTime == identity.newTime;
}

}  // namespace

Error EntryCache::open(const std::string& dir) {
  path_ = dir;
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errnoFailure(ErrorCode::kCannotWrite, "cannot make the folder", dir);
  }
  dir_ = UniqueFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_) return errnoFailure(ErrorCode::kCannotWrite, "cannot open the folder", dir);
  return {};
}

std::string EntryCache::nameOf(const EntryIdentity& identity) {
  return "entry-v" + std::to_string(kEngineOutputVersion) + "-" + toHex(identity.oldDigest) + "-" +
         toHex(identity.newDigest) + "-" + hex64(identity.newTime);
}

bool EntryCache::take(const EntryIdentity& identity, const std::string& oldPath, EntrySpill& spill,
                      SpilledEntry& where, Error& error) const {
  std::string name = nameOf(identity);
  // O_NOFOLLOW: a link in the folder leads nowhere; O_NONBLOCK: a FIFO
  // there is refused below, never waited on.
  UniqueFd fd(openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd) return false;
  struct stat status;
  if (fstat(fd.get(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size < 0) return false;
  PatchIndex index;
  if (readPatchIndex(fd.get(), static_cast<uint64_t>(status.st_size), index) || !index.faults.empty() ||
      index.entryCount != 1 || index.entries.size() != 1) {
    return false;
  }
  IndexedEntry entry = index.entries.front();
  if (!entry.payloadInFile || !madeFor(entry.header, identity)) return false;
  // What is checked is the copy the patch will be written from, so that
  // the file changing after the check changes nothing.
  std::string shown = path_ + "/" + name;
  error = spill.copy(fd.get(), shown, ErrorCode::kPatchUnreadable, entry.offset,
                     kEntryHeaderSize + static_cast<uint64_t>(entry.header.payloadLength), where);
  if (error) {
    // A cache file that cannot be read is only a miss; the spill failing
    // is the run's.
    if (error.code() == ErrorCode::kPatchUnreadable) error = {};
    return false;
  }
  entry.offset = where.offset;
  VerifyReport report;
  // The rebuild needs the new content in memory; above what a build holds,
  // the entry's streams and tuples are checked alone.
  if (identity.newSize < kStreamedNewSize) {
    if (verifyEntryFrom(spill.fd(), entry, oldPath, identity.oldSize, report)) return false;
    return report.faults.empty() && report.rebuilt == 1;
  }
  verifyEntry(spill.fd(), entry, report);
  return report.faults.empty();
}

Error EntryCache::put(const EntryIdentity& identity, const std::vector<uint8_t>& entry) const {
  std::string name = nameOf(identity);
  ReplaceFile file(dir_.get(), name, path_ + "/" + name);
  // The process id keeps runs on one machine apart, the exclusive create
  // those on several; a side name a crash left only moves on to the next.
  std::string pid = std::to_string(getpid());
  Error error = file.create(
      [&](int attempt) { return "." + name + "." + pid + "." + std::to_string(attempt); }, O_WRONLY | O_CLOEXEC, 0600);
  std::vector<uint8_t> header = patchFileHeader(1);
  if (!error) error = file.write(header.data(), header.size());
  if (!error) error = file.write(entry.data(), entry.size());
  if (!error) error = file.replace();
  return error;
}

}  // namespace drevix
