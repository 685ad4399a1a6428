// The bundles of a release (release/bundle_format.h): one that installs it
// into an empty folder and one for each old release folder the publisher
// names, made on worker threads into the release folder's bundles/.
#ifndef DREVIX_PROGRAMS_TOOL_RELEASE_BUNDLES_H_
#define DREVIX_PROGRAMS_TOOL_RELEASE_BUNDLES_H_

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "drevix/errors.h"
#include "release/manifest.h"

namespace drevix {

struct BundleJob {
  std::string outdir;  // the release folder, open as `out`
  int out = -1;
  std::string newRoot;                  // the release's tree, as `manifest` lists it
  std::vector<std::string> oldRoots;    // old release trees, one bundle each
  std::vector<std::string> patchFiles;  // the release's patch files, where entries are taken from
  unsigned jobs = 1;
  std::atomic<uint64_t>* read = nullptr;  // told the bytes read into bundles so far
};

// The bytes the bundles will read, about (every content once per bundle).
uint64_t bundleBytes(const Manifest& manifest, size_t oldRoots);

// Makes the bundles and lists them in `manifest.bundles`. Two old trees
// with the same listing are one bundle. Errors: those of reading the
// trees and patch files (kNewUnreadable, kChanged) and of writing
// (kCannotWrite, kNoSpace).
Error makeBundles(const BundleJob& job, Manifest& manifest);

}  // namespace drevix

#endif  // DREVIX_PROGRAMS_TOOL_RELEASE_BUNDLES_H_
