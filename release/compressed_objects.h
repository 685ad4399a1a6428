// The compressed objects of a release folder, for clients that fetch files
// whole: each content that compresses well enough has a compressed copy in
// compressed/ (release_layout.h), named by the copy's own SHA-256, and one
// index of them, there too and named the same way:
//   drevix-compressed 1
//   <content sha256> <content size> <compressed size> <compressed sha256> <codec>
// one line per content, in the byte order of the content digests. The
// manifest names the index with its size and SHA-256, so the signature
// covers the index and, through it, every compressed object: a client holds
// each to its size and SHA-256 before it decompresses it, and decompresses
// it no further than the content's size. objects/ stays whole beside it, for
// clients that read no index.
#ifndef DREVIX_RELEASE_COMPRESSED_OBJECTS_H_
#define DREVIX_RELEASE_COMPRESSED_OBJECTS_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "digest/sha256.h"
#include "drevix/errors.h"
#include "release/manifest.h"
#include "release/object_codec.h"
#include "release/release_check.h"

namespace drevix {

// A bound for readers of an index (some 200 bytes a content).
inline constexpr uint64_t kMaxCompressedIndexBytes = 64 << 20;
// Larger contents are not compressed: a client fetches them from objects/.
inline constexpr uint64_t kMostCompressedContentBytes = 64 << 20;

struct CompressedObject {
  uint64_t size = 0;  // the content's
  uint64_t compressedSize = 0;
  Sha256 compressed{};  // the compressed copy's SHA-256, which names it
  ObjectCodec codec = ObjectCodec::kBrotli;
};
// By the content's SHA-256.
using CompressedIndex = std::map<Sha256, CompressedObject>;

std::string formatCompressedIndex(const CompressedIndex& index);
// Reads what formatCompressedIndex writes; anything else is kReleaseDamaged
// with the line and the reason.
Error parseCompressedIndex(std::string_view text, CompressedIndex& index);

// Writes a compressed copy of each file content of `entries`, read from the
// objects/ of the release folder `outdir` (open as `out`, addObjects done),
// that compression makes smaller by a thirty-second at least, and the index
// of them; `record` names the index, or nothing when no content pays. A copy
// that the index of the manifest in place already lists is kept, when it
// checks, instead of being made again.
Error addCompressedObjects(int out, const std::string& outdir, const std::vector<ManifestEntry>& entries,
                           std::optional<CompressedIndexRecord>& record);

// The index the manifest names, read from `releaseFolder` and held to the
// manifest's size and SHA-256 (kReleaseDamaged); an empty one when the
// manifest names none.
Error readCompressedIndex(const std::string& releaseFolder, const Manifest& manifest, CompressedIndex& index);

// The names in compressed/ that the manifest needs: its index and every
// copy the index lists.
Error neededCompressed(const std::string& releaseFolder, const Manifest& manifest, std::set<Sha256>& needed);

// Faults of the index and of the compressed copies in `releaseFolder`:
// missing, of another size or SHA-256, not listing a content of the
// manifest at its size, not decompressing to the content.
void checkCompressedObjects(const std::string& releaseFolder, const Manifest& manifest,
                            std::vector<Difference>& faults);

}  // namespace drevix

#endif  // DREVIX_RELEASE_COMPRESSED_OBJECTS_H_
