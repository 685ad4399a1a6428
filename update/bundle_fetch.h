// A release's bundle (release/bundle_format.h) fetched into the run's
// scratch folder with one request, each piece checked against the signed
// manifest before it reaches the decoder and decoded while the next ones
// arrive: the patch file it holds and its contents land in the scratch
// folder, where the plan and the staging take them from.
#ifndef DREVIX_UPDATE_BUNDLE_FETCH_H_
#define DREVIX_UPDATE_BUNDLE_FETCH_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drevix/errors.h"
#include "release/manifest.h"
#include "update/fetch.h"

namespace drevix::update {

// The bundle made for `installed` (as scanInstalled lists the folder, every
// file digested): the first-install one for an empty or missing folder,
// else the one whose listing digest is the folder's; none when no bundle
// fits.
const BundleRecord* bundleFor(const Manifest& manifest, const std::vector<ManifestEntry>& installed);

struct UnpackedBundle {
  std::optional<std::string> patch;  // the patch file it held, in the scratch folder
};

// Fetches `bundle` to the file `kept` and unpacks it into `scratch`: its
// contents as objects/ab/cdef... of the scratch folder. A transfer that
// breaks off is resumed where it stopped, while it gets further; one that
// fails leaves `kept` for the next run, which keeps of it the pieces that
// check and asks only for the rest. `kept` is removed once the bundle is
// unpacked, or refused. `fetched` grows by the bytes transferred;
// `progress` is told them as they arrive. A piece or a part that is not
// the manifest's is kNotAuthentic; the source's errors.
Error fetchBundle(Source& source, const Manifest& manifest, const BundleRecord& bundle, const std::string& kept,
                  const std::string& scratch,
                  uint64_t& fetched, const std::function<void(uint64_t arriving)>& progress, UnpackedBundle& unpacked);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_BUNDLE_FETCH_H_
