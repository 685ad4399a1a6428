// The release folder that any plain file server can serve:
//   manifest, manifest.minisig
//   patches/NAME                     the patch files the manifest lists
//   objects/ab/cdef...               every file's content by its SHA-256
// Objects are only ever added: one already there holds its name's content.
// Every file is written beside its place, synced and renamed into it.
#ifndef DREVIX_RELEASE_RELEASE_LAYOUT_H_
#define DREVIX_RELEASE_RELEASE_LAYOUT_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "drevix/errors.h"
#include "release/manifest.h"

namespace drevix {

inline constexpr const char* kManifestName = "manifest";
inline constexpr const char* kSignatureName = "manifest.minisig";

// "objects/ab/cdef..." for a content of that digest.
std::string objectPath(const Sha256& digest);

// Opens the folder `name` in `at` (AT_FDCWD for a path), made first when
// `create` and it is missing; `shown` names it in messages.
Error openFolder(int at, const std::string& name, const std::string& shown, bool create, UniqueFd& folder);

// Puts `bytes` in place as `name` of the open folder `dir`.
Error putFile(int dir, const std::string& name, const std::string& shown, std::string_view bytes);

struct ObjectCounts {
  uint64_t added = 0;
  uint64_t present = 0;
};

// Copies each file of `entries`, scanned from `newRoot`, into the objects
// of the release folder `outdir` (open as `out`) that do not hold it yet.
// A file whose content is no longer the one scanned is kChanged.
Error addObjects(int out, const std::string& outdir, const std::string& newRoot,
                 const std::vector<ManifestEntry>& entries, ObjectCounts& counts);

// Copies the patch file `source` to patches/NAME, checking on the way that
// it still has the size and digest of `record`.
Error putPatch(int out, const std::string& outdir, const std::string& source, const PatchRecord& record);

}  // namespace drevix

#endif  // DREVIX_RELEASE_RELEASE_LAYOUT_H_
