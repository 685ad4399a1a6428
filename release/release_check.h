// What a client checks of a release before it trusts it: the signature over
// the manifest, the manifest itself, its expiry, its patch files, and an
// installed folder against it.
#ifndef DREVIX_RELEASE_RELEASE_CHECK_H_
#define DREVIX_RELEASE_RELEASE_CHECK_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "drevix/errors.h"
#include "release/folder_scan.h"
#include "release/manifest.h"
#include "release/minisign.h"

namespace drevix {

// Verifies `signatureText` over `manifestText` with `key`, then reads the
// manifest and holds its header to the signed comment. The signature is
// checked first, so that only signed bytes are parsed.
Error verifyManifest(std::string_view manifestText, std::string_view signatureText, const MinisignPublicKey& key,
                     Manifest& manifest, MinisignSignature& signature);

// The same for the files at `manifestPath` and `signaturePath`.
Error readVerifiedManifest(const std::string& manifestPath, const std::string& signaturePath,
                           const MinisignPublicKey& key, Manifest& manifest, MinisignSignature& signature);

// Empty when `second`, read from manifest2, describes the release that
// `first`, read from manifest, describes: `first` is in format 1 and is
// the format 1 text of `second`, the same fields, patch files and
// entries. Else how they disagree.
std::string manifestsDisagree(const Manifest& first, const Manifest& second);

// True when the manifest has an expiry and `now` (seconds since the epoch)
// is past it.
bool hasExpired(const Manifest& manifest, int64_t now);

// One way a path differs from what the manifest says.
struct Difference {
  std::string path;  // "patches/NAME", "bundles/NAME", or a path of the folder ("." for itself)
  // "missing", "extra", "content ...", "mode ...", "link target ...", "type ...",
  // "a mount point, not read"
  std::string what;
};

// Opens the file `shown` of `releaseFolder` ("patches/NAME", ...) and holds
// it to `size` and `sha256`: the file, read to its end, or none when it is
// missing, unreadable or not that content, told in `faults`.
UniqueFd openCheckedFile(const std::string& releaseFolder, const std::string& shown, uint64_t size,
                         const Sha256& sha256, std::vector<Difference>& faults);

// The patch files of `manifest` under `releaseFolder`/patches that are
// missing or differ in size or SHA-256.
void checkPatchFiles(const std::string& releaseFolder, const Manifest& manifest, std::vector<Difference>& faults);

// The bundles of `manifest` under `releaseFolder`/bundles that are
// missing, differ in size, have a piece of another SHA-256, or do not
// decode to parts the manifest has (release/bundle_format.h): one fault
// each, its path "bundles/NAME".
void checkBundles(const std::string& releaseFolder, const Manifest& manifest, std::vector<Difference>& faults);

// How the folder `root` differs from the manifest's entries, in the
// manifest's order; below a path that is missing, extra or of another type
// nothing more is told. A mount point is told as one, whatever the
// manifest has there, and what is mounted there is not read. An update's
// marker at the top of `root` (folder_marker.h) is no difference.
// `shortcuts` spare reading files whose digests the caller knows.
Error compareFolder(const std::string& root, const Manifest& manifest, std::vector<Difference>& differences,
                    const ScanShortcuts& shortcuts = {});

}  // namespace drevix

#endif  // DREVIX_RELEASE_RELEASE_CHECK_H_
