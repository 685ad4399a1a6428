// A release manifest: one text that describes a release completely and binds
// its patch files to it. The body is an mtree listing (mtree(5)) that
// bsdtar reads; the release's own fields are comment lines, which mtree
// readers skip:
//
//   #mtree
//   # drevix-release 2                  (or 1: see below)
//   # product org.example.app
//   # release 2.0
//   # sequence 7
//   # expires 2027-01-15T00:00:00Z        (or "# expires never")
//   # patch 1.9-2.0.patch 1534 <sha256>   (one line per patch file)
//   # bundle <name> <from> 8123 40211     (one line per bundle: NAME FROM SIZE UNPACKED)
//   # piece 0 8123 <sha256>                (its pieces: OFFSET SIZE SHA256, in order)
//   # compressed-index 81234 <sha256>     (at most one: release/compressed_objects.h)
//   . type=dir mode=755
//   ./bin type=dir mode=755
//   ./bin/app type=file mode=755 size=8 sha256digest=<sha256>
//   ./bin/run type=link link=app
//   # end
//
// A bundle (release/bundle_format.h) brings one old tree to the release in
// one file: FROM is the listing digest of that tree (listingDigest) or
// "install" for the one that installs into an empty folder; SIZE is the
// bundle file's, UNPACKED what its payload decodes to. Its pieces cut the
// file from its start to its end, each under kMaxPieceBytes.
//
// Format 1 is the manifest as it was before bundles and compressed copies:
// it has no bundle, piece or compressed-index line, and clients deployed
// before them read it and refuse any line they do not know. Format 2 is
// the same text with those lines, where the listing above has them. A
// release folder holds one of each (release/release_layout.h), so that
// old clients and new ones each find the manifest they read.
//
// Words are encoded as mtree encodes them (mtree_text.h). Patch files and
// entries are sorted by the bytes of their names, so one release has one
// spelling; the reader takes that spelling only, so what it accepts means
// one thing to it and to bsdtar alike.
#ifndef DREVIX_RELEASE_MANIFEST_H_
#define DREVIX_RELEASE_MANIFEST_H_

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "digest/sha256.h"
#include "drevix/errors.h"

namespace drevix {

// The format of before bundles, and the one with them.
inline constexpr unsigned kManifestFormat = 1;
inline constexpr unsigned kManifestFormat2 = 2;
// Larger than the manifest of any release we know by far; a bound for
// readers that hold one in memory.
inline constexpr size_t kMaxManifestBytes = 64 << 20;
inline constexpr size_t kMaxReleaseWord = 255;  // product and release name, in bytes
inline constexpr size_t kMaxPathBytes = PATH_MAX - 1;  // of an entry's path

enum class EntryType { kFolder, kFile, kLink, kOther };

struct ManifestEntry {
  std::string path;  // "." for the release folder, else "a/b" relative to it
  EntryType type = EntryType::kFile;
  uint32_t mode = 0;  // folders and files: the permission bits (07777)
  uint64_t size = 0;  // files
  Sha256 sha256{};    // files
  std::string link;   // links: the target, as it is
};

struct PatchRecord {
  std::string name;  // a plain file name, under the release's patches/
  uint64_t size = 0;
  Sha256 sha256{};
};

// A fixed cut of a bundle file, checked before it is decoded.
struct BundlePiece {
  uint64_t offset = 0;
  uint64_t size = 0;
  Sha256 sha256{};
};

// The index of the release's compressed objects: its size and digest, so
// that the signature covers it and, through it, every compressed object.
struct CompressedIndexRecord {
  uint64_t size = 0;
  Sha256 sha256{};
};

inline constexpr uint64_t kMaxPieceBytes = 64 << 20;
inline constexpr const char* kInstallBundleWord = "install";

struct BundleRecord {
  std::string name;             // a plain file name, under the release's bundles/
  std::optional<Sha256> from;   // the listing digest of the old tree; none: the first install
  uint64_t size = 0;            // of the bundle file
  uint64_t unpacked = 0;        // of its decoded payload
  std::vector<BundlePiece> pieces;
};

struct Manifest {
  unsigned format = kManifestFormat;  // kManifestFormat or kManifestFormat2
  std::string product;
  std::string release;
  uint64_t sequence = 0;           // grows from release to release, from 1
  std::optional<int64_t> expires;  // seconds since the epoch, UTC; none: never
  std::vector<PatchRecord> patches;
  std::vector<BundleRecord> bundles;                     // format 2 only
  std::optional<CompressedIndexRecord> compressedIndex;  // format 2 only
  std::vector<ManifestEntry> entries;  // the release folder "." first
};

// True when `a`'s path sorts before `b`'s as the manifest lists them.
bool pathBefore(const std::string& a, const std::string& b);

// The manifest's text in its format; patches and entries are sorted on
// the way. Format 1 leaves out the bundles and the compressed index, so
// that it is what a release with them says to a client without them.
std::string formatManifest(const Manifest& manifest);

// Reads `bytes`, of either format, as formatManifest writes them, and sets
// `manifest.format`. A format 1 manifest with a bundle, piece or
// compressed-index line is refused as any other line out of place. Anything else, a name that
// would leave the release folder ('..', an absolute path), a path listed
// twice, a path under a file or a link, a number that does not fit, is
// kReleaseDamaged with the line and the reason; `manifest` is then unset.
Error parseManifest(std::string_view bytes, Manifest& manifest);

// The digest that names a tree by its listing: SHA-256 over the lines
// formatManifest writes for `entries`, sorted as it sorts them, leaving out
// the release folder "." itself and the folder marker of an installed
// folder (release/folder_marker.h). Two trees have the same digest exactly
// when their paths, types, modes, sizes, contents and link targets agree.
Sha256 listingDigest(const std::vector<ManifestEntry>& entries);

// The trusted comment of the manifest's signature: it repeats the product,
// release and sequence number so that a signature of one release's
// manifest cannot stand for another's.
//   drevix-release product=ID release=NAME sequence=N
std::string trustedComment(const Manifest& manifest);

}  // namespace drevix

#endif  // DREVIX_RELEASE_MANIFEST_H_
