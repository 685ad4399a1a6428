// The release folder that any plain file server can serve:
//   manifest, manifest.minisig       the manifest in format 1, which clients
//                                    deployed before bundles read: patches
//                                    and objects only (release/manifest.h)
//   manifest2, manifest2.minisig     the same release in format 2, with its
//                                    bundles and compressed copies
//   patches/NAME                     the patch files the manifest lists
//   objects/ab/cdef...               every file's content by its SHA-256
//   bundles/<sha256>                 bundles (release/bundle_format.h), named
//                                    by the SHA-256 of the file
//   compressed/ab/cdef...            files by their own SHA-256: the compressed
//                                    objects, and their index, which the
//                                    manifest names (release/compressed_objects.h)
//   .drevix-release.lock             empty; held while a release is made
// Its names are spelled here only: whatever makes, checks, prunes or
// fetches from a release folder takes them from here.
// Objects are only ever added: one already there holds its name's content.
// Every file is written beside its place, synced and renamed into it.
#ifndef DREVIX_RELEASE_RELEASE_LAYOUT_H_
#define DREVIX_RELEASE_RELEASE_LAYOUT_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/unique_fd.h"
#include "drevix/errors.h"
#include "release/manifest.h"

namespace drevix {

inline constexpr const char* kManifestName = "manifest";
// A manifest's signature is named after it: its name and this.
inline constexpr const char* kSignatureSuffix = ".minisig";
inline constexpr const char* kSignatureName = "manifest.minisig";
inline constexpr const char* kManifest2Name = "manifest2";
inline constexpr const char* kSignature2Name = "manifest2.minisig";
inline constexpr const char* kLockName = ".drevix-release.lock";
inline constexpr const char* kPatchesFolder = "patches";
inline constexpr const char* kObjectsFolder = "objects";
inline constexpr const char* kBundlesFolder = "bundles";
inline constexpr const char* kCompressedFolder = "compressed";
// An object's fan folder is named by this many first hex digits of its digest.
inline constexpr size_t kFanDigits = 2;

// "patches/NAME" for the patch file NAME.
std::string patchPath(const std::string& name);

// "bundles/NAME" for the bundle NAME.
std::string bundlePath(const std::string& name);

// Where an object is in objects/: its fan folder ("ab") and its name in it
// ("cdef...").
struct ObjectPlace {
  std::string fan;
  std::string name;
};
ObjectPlace objectPlace(const Sha256& digest);

// "objects/ab/cdef..." for a content of that digest.
std::string objectPath(const Sha256& digest);

// "compressed/ab/cdef..." for a compressed object, or the index of them,
// whose own bytes have that digest.
std::string compressedPath(const Sha256& digest);

// Opens the folder `name` in `at` (AT_FDCWD for a path), made first when
// `create` and it is missing; `shown` names it in messages.
Error openFolder(int at, const std::string& name, const std::string& shown, bool create, UniqueFd& folder);

// Takes the lock of the release folder open as `out` (`outdir` names it),
// waiting for another holder up to `wait`: kBusy then. The lock file is
// made when missing, never through a link, and stays; it is released when
// `lock` is closed or the process ends, however it ends.
Error lockReleaseFolder(int out, const std::string& outdir, std::chrono::milliseconds wait, UniqueFd& lock);

// Puts the manifest `text` and its `signature` in place as `name` (and
// `name` kSignatureSuffix) in the release folder open as `out`, so that a reader sees the old pair or the new one
// but for one moment: both are written and synced beside their places,
// then the signature is renamed into place and the manifest right after.
// A reader that finds the new manifest finds its signature; one that read
// the old manifest just before the first rename and the signature just
// after finds a pair that does not verify (that once). Without a
// signature, the old one is removed before the manifest is renamed, so
// that no signature of another manifest stays beside it.
Error putSignedManifest(int out, const std::string& outdir, const std::string& name, std::string_view text,
                        const std::optional<std::string>& signature);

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

// Copies the patch file `source` to patchPath(NAME), checking on the way that
// it still has the size and digest of `record`.
Error putPatch(int out, const std::string& outdir, const std::string& source, const PatchRecord& record);

}  // namespace drevix

#endif  // DREVIX_RELEASE_RELEASE_LAYOUT_H_
