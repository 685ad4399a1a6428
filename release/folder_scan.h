// A folder as a release manifest lists it: every folder, regular file and
// symbolic link below it, with modes, sizes and SHA-256 digests. Links are
// never followed. Anything else (a FIFO, a socket, a device) is listed as
// EntryType::kOther for the caller to refuse or report.
#ifndef DREVIX_RELEASE_FOLDER_SCAN_H_
#define DREVIX_RELEASE_FOLDER_SCAN_H_

#include <string>
#include <vector>

#include "drevix/errors.h"
#include "release/manifest.h"

namespace drevix {

// The entries of `root` and everything below it, "." first, sorted as the
// manifest sorts them. kNewUnreadable when something cannot be read.
Error scanFolder(const std::string& root, std::vector<ManifestEntry>& entries);

// The whole content of the regular file `path` when it holds at most `max`
// bytes: kInvalidArgument when it cannot be read, kReleaseDamaged when it
// is larger; `what` names it in the message ("manifest").
Error readBoundedFile(const std::string& path, size_t max, const char* what, std::string& content);

}  // namespace drevix

#endif  // DREVIX_RELEASE_FOLDER_SCAN_H_
