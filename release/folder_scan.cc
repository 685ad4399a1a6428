#include "release/folder_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <time.h>

#include <algorithm>
#include <cerrno>

#include "common/directory.h"
#include "common/error.h"
#include "common/file_stamp.h"
#include "common/regular_file.h"
#include "common/unique_fd.h"

namespace drevix {
namespace {

std::string joined(const std::string& root, const std::string& relative) {
  return relative == "." ? root : root + "/" + relative;
}

// A change this close before the scan began may be followed by another in
// the same tick of the file times, which would not move the stamp.
constexpr int64_t kRacySeconds = 2;

struct Scan {
  std::string root;
  const ScanShortcuts& shortcuts;
  int64_t began = 0;  // seconds since the epoch
  std::vector<ManifestEntry>& entries;
};

Error digestFile(const Scan& scan, const std::string& path, const struct stat& seen, ManifestEntry& entry) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat status;
  if (!fd || fstat(fd.get(), &status) != 0) return errnoError(ErrorCode::kNewUnreadable, "cannot read", path);
  if (status.st_ino != seen.st_ino || status.st_dev != seen.st_dev) {
    return {ErrorCode::kChanged, path + " changed while it was read"};
  }
  Error error = sha256OfFile(fd.get(), path, entry.sha256, entry.size);
  if (error) return error;
  if (entry.size != static_cast<uint64_t>(status.st_size))
    return {ErrorCode::kChanged, path + " changed while it was read"};
  struct stat after;
  if (scan.shortcuts.digested && fstat(fd.get(), &after) == 0 && stampOf(after) == stampOf(status) &&
      after.st_ctim.tv_sec < scan.began - kRacySeconds) {
    scan.shortcuts.digested(entry.path, stampOf(after));
  }
  return {};
}

Error scanBelow(const Scan& scan, const std::string& relative) {
  std::string path = joined(scan.root, relative);
  struct stat status;
  if (lstat(path.c_str(), &status) != 0) return errnoError(ErrorCode::kNewUnreadable, "cannot read", path);
  ManifestEntry entry;
  entry.path = relative;
  entry.mode = status.st_mode & 07777;
  if (S_ISDIR(status.st_mode)) {
    entry.type = EntryType::kFolder;
  } else if (S_ISREG(status.st_mode)) {
    entry.type = EntryType::kFile;
    entry.size = static_cast<uint64_t>(status.st_size);
    if (!scan.shortcuts.settled || !scan.shortcuts.settled(relative, status, entry)) {
      Error error = digestFile(scan, path, status, entry);
      if (error) return error;
    }
  } else if (S_ISLNK(status.st_mode)) {
    entry.type = EntryType::kLink;
    entry.mode = 0;
    std::optional<std::string> target = readLink(path);
    if (!target) return errnoError(ErrorCode::kNewUnreadable, "cannot read the link", path);
    entry.link = *target;
  } else {
    entry.type = EntryType::kOther;
    entry.mode = 0;
  }
  scan.entries.push_back(entry);
  if (entry.type != EntryType::kFolder) return {};
  errno = 0;
  std::vector<std::string> names = sortedNames(path);
  if (names.empty() && errno != 0) return errnoError(ErrorCode::kNewUnreadable, "cannot read the folder", path);
  for (const std::string& name : names) {
    Error error = scanBelow(scan, relative == "." ? name : relative + "/" + name);
    if (error) return error;
  }
  return {};
}

}  // namespace

Error scanFolder(const std::string& root, std::vector<ManifestEntry>& entries, const ScanShortcuts& shortcuts) {
  entries.clear();
  Scan scan{root, shortcuts, static_cast<int64_t>(time(nullptr)), entries};
  Error error = scanBelow(scan, ".");
  if (error) return error;
  // Depth first by names is not byte order of whole paths ("a/b" and "a-c").
  std::sort(entries.begin(), entries.end(),
            [](const ManifestEntry& a, const ManifestEntry& b) { return pathBefore(a.path, b.path); });
  return {};
}

Error readBoundedFile(const std::string& path, size_t max, const char* what, std::string& content) {
  struct stat status;
  UniqueFd fd = openRegularDescriptor(path.c_str(), status);
  if (!fd) return errnoError(ErrorCode::kInvalidArgument, (std::string("cannot read the ") + what).c_str(), path);
  if (status.st_size < 0 || static_cast<uint64_t>(status.st_size) > max) {
    return {ErrorCode::kReleaseDamaged,
            "the " + std::string(what) + " " + path + " is larger than " + std::to_string(max) + " bytes"};
  }
  content.assign(static_cast<size_t>(status.st_size), '\0');
  size_t filled = 0;
  while (filled < content.size()) {
    ssize_t got = read(fd.get(), content.data() + filled, content.size() - filled);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errnoError(ErrorCode::kInvalidArgument, (std::string("cannot read the ") + what).c_str(), path);
    if (got == 0) break;
    filled += static_cast<size_t>(got);
  }
  content.resize(filled);
  return {};
}

}  // namespace drevix
