// A release as a folder of files: every regular file by its path relative to
// the folder, with the digest and size of its content. Symbolic links are
// never followed and, like FIFOs, sockets and devices, are only listed.
#ifndef DREVIX_AUTHORING_TREE_RELEASE_TREE_H_
#define DREVIX_AUTHORING_TREE_RELEASE_TREE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/tree/tree_plan.h"
#include "digest/md5.h"
#include "drevix/drevix.h"

namespace drevix {

struct TreeFile {
  std::string path;  // relative to the folder, '/' between names
  Digest digest;
  uint64_t size = 0;
  FileStamp stamp{};  // what the file kept while it was digested; all zero if it changed
};

// Something in a folder that is neither a folder nor a regular file.
struct SkippedPath {
  std::string path;
  const char* kind = "";  // "symbolic link", "FIFO", "socket", "device" or "special file"
};

struct ReleaseTree {
  std::string root;                  // the folder as given
  std::vector<TreeFile> files;       // sorted bytewise by path
  std::vector<SkippedPath> skipped;  // sorted bytewise by path
};

// The file of `tree` at `path`, or null.
const TreeFile* findTreeFile(const ReleaseTree& tree, const std::string& path);

// Whether `path` names a folder (a symbolic link to one counts).
bool isFolder(const std::string& path);

// `root` joined with a relative path.
std::string joinPath(const std::string& root, const std::string& relative);

// Scans the folder `root` and everything below it, digesting every regular
// file. Fails when the folder cannot be read whole: `unreadable` for what
// cannot be opened or read, kChanged for a file that changed while the
// folder was read.
Error scanReleaseTree(const std::string& root, ReleaseTree& tree, ErrorCode unreadable = ErrorCode::kOldUnreadable);

// Old releases set beside the new one, file by file.
struct ReleasePairing {
  std::vector<ReleaseTree> olds;      // in the order given
  ReleaseTree next;                   // the new release
  std::vector<TreeMapping> mappings;  // new release's paths sorted, then old releases in order
  std::vector<std::string> added;     // paths only the new release has
  struct Removed {
    std::string path;
    std::vector<size_t> releases;  // the old releases that have it
  };
  std::vector<Removed> removed;  // paths the new release does not have, sorted
};

// The content of every file of `tree`, in its order.
std::vector<Content> contentsOf(const ReleaseTree& tree);

// Pairs the files of scanned trees by their relative paths.
void pairReleases(std::vector<ReleaseTree> olds, ReleaseTree next, ReleasePairing& pairing);

// Scans the old folders and the new one and pairs them, as scanReleaseTree
// does: the old ones' files that cannot be read are kOldUnreadable, the new
// one's kNewUnreadable.
Error scanReleases(const std::vector<std::string>& oldRoots, const std::string& newRoot, ReleasePairing& pairing);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_TREE_RELEASE_TREE_H_
