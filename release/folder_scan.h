// A folder as a release manifest lists it: every folder, regular file and
// symbolic link below it, with modes, sizes and SHA-256 digests. Links are
// never followed. Anything else (a FIFO, a socket, a device) is listed as
// EntryType::kOther for the caller to refuse or report.
//
// The folder is read through descriptors, a name at a time
// (common/folder_walk.h), so its paths may be longer than PATH_MAX, and a
// mount point in it is never crossed. A path longer than a manifest's may
// be (kMaxPathBytes) is in no release: it is listed, but a file there is not
// read and a folder there not entered, so that folders nested deeper than
// that cost no more than the first, however deep they go.
#ifndef DREVIX_RELEASE_FOLDER_SCAN_H_
#define DREVIX_RELEASE_FOLDER_SCAN_H_

#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "drevix/drevix.h"
#include "drevix/errors.h"
#include "release/manifest.h"

namespace drevix {

// What a caller knows already, so that a scan reads fewer files, and what
// it wants told. Paths are relative to the root, as in the entries.
struct ScanShortcuts {
  // Asked before a regular file is read, with what lstat told of it and
  // its entry (size already set): true when the entry's digest is settled
  // without reading the file. A file left undigested keeps a zero digest.
  std::function<bool(const std::string& path, const struct stat& status, ManifestEntry& entry)> settled;
  // Told the stamp of each file read, when the digest is sure to be of the
  // content that stamp stands for: the file did not change while it was
  // read, and its last change is old enough that a later one moves the
  // stamp (file times move in ticks).
  std::function<void(const std::string& path, const FileStamp& stamp)> digested;
  // Told each path where a file system is mounted, a bind mount included:
  // it is listed as what is mounted there (a folder, a file), and nothing
  // of it is read. Without this, a mount point is an error.
  std::function<void(const std::string& path)> mounted;
};

// The entries of `root` and everything below it, "." first, sorted as the
// manifest sorts them. kNewUnreadable when something cannot be read (or is
// a mount point nobody is told of), kChanged when a file or folder changed
// or moved while it was read.
Error scanFolder(const std::string& root, std::vector<ManifestEntry>& entries, const ScanShortcuts& shortcuts = {});

}  // namespace drevix

#endif  // DREVIX_RELEASE_FOLDER_SCAN_H_
