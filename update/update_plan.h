// What bringing an installed folder to a release takes, path by path: the
// plan that an updater carries out into a staged folder. Content that the
// folder already holds is kept, wherever it lies; content an entry of the
// release's patch files makes from the installed file is rebuilt; the rest
// is fetched whole by its SHA-256.
#ifndef DREVIX_UPDATE_UPDATE_PLAN_H_
#define DREVIX_UPDATE_UPDATE_PLAN_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "drevix/drevix.h"
#include "drevix/errors.h"
#include "release/folder_scan.h"
#include "release/manifest.h"

namespace drevix {

enum class PlanStep {
  kFolder,   // made, with the manifest's mode
  kLink,     // made, with the manifest's target
  kKeep,     // the content is in the installed folder at `source`
  kRebuild,  // an entry of patch file `patch` makes it from the installed file `source`
  kFetch,    // fetched whole from the release's objects
};

struct PlannedPath {
  size_t entry = 0;  // index into the manifest's entries
  PlanStep step = PlanStep::kFetch;
  std::string source;  // kKeep, kRebuild: a path relative to the installed folder
  size_t patch = 0;    // kRebuild: index into the patch files given
  EntryMatch match;    // kRebuild: the entry found for `source`
  bool same = false;   // the installed folder has this path exactly so already
};

struct UpdatePlan {
  std::vector<PlannedPath> paths;    // one per manifest entry, in its order
  std::vector<std::string> removed;  // installed paths the release does not have, in manifest order
  uint64_t releaseBytes = 0;         // of the release's files
  uint64_t rebuiltBytes = 0;         // of the files to rebuild
  uint64_t fetchedBytes = 0;         // of the files to fetch whole
  bool upToDate() const;
};

// Plans the update of `folder`, which need not exist, to `manifest`.
// `patchFiles` are local copies of the release's patch files, already
// checked against it. Installed files are read (to digest them) and never
// changed; links in the folder are not followed. Errors: kOldUnreadable (the
// folder, or a file in it, cannot be read), kFolderRefused (see
// scanInstalled), and what findEntry reports of a patch file other than not
// holding an entry.
Error planUpdate(const std::string& folder, const Manifest& manifest, const std::vector<std::string>& patchFiles,
                 UpdatePlan& plan);

// The folder as a manifest would list it (digests included), for planning
// more than once without reading it again; empty when it does not exist.
// kOldUnreadable when it cannot be read; kFolderRefused when something is
// mounted in it (a plan for it could not be carried out in one step). Files
// with a size that no file of `manifest` has cannot be kept, so they are not
// digested (a zero digest), unless the manifest lists bundles, which are
// chosen by the digest of the whole listing. The folder's marker (folder_marker.h) is left
// out.
Error scanInstalled(const std::string& folder, const Manifest& manifest, std::vector<ManifestEntry>& installed,
                    const ScanShortcuts& shortcuts = {});

// planUpdate over `installed`, the folder as scanInstalled found it.
Error planUpdate(const std::string& folder, const std::vector<ManifestEntry>& installed, const Manifest& manifest,
                 const std::vector<std::string>& patchFiles, UpdatePlan& plan);

}  // namespace drevix

#endif  // DREVIX_UPDATE_UPDATE_PLAN_H_
