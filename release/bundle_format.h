// A bundle: what brings one old tree (or an empty folder) to a release,
// in one file that is fetched with one request and checked piece by piece
// as it arrives. The file, bundles/NAME of the release folder:
//
//   offset 0   8 bytes  "DRVXBNDL"
//          8   1 byte   format, 1
//          9   1 byte   codec of the payload (release/bundle_codec.h), 1 = brotli
//         10   6 bytes  zero
//         16   the payload, one compressed stream, to the end of the file
//
// The payload decodes to (integers little-endian):
//
//   4 bytes   N, the number of parts
//   N times   1 byte kind (0 a patch file, 1 a content), 8 bytes its size,
//             32 bytes its SHA-256
//   then the parts' bytes, one after the other, in the order listed
//
// At most one patch file, first: the entries that rebuild the old tree's
// changed files. The contents are those of the release that the old tree
// lacks and no entry of it rebuilds, each once. The manifest gives the
// file's size, the payload's (UNPACKED) and the pieces the file is cut
// into with their SHA-256s (release/manifest.h): a reader checks each piece
// before it decodes a byte of it and stops at the first byte past UNPACKED,
// so nothing it has not checked reaches the decoder, nor more than the
// manifest says comes out of it.
#ifndef DREVIX_RELEASE_BUNDLE_FORMAT_H_
#define DREVIX_RELEASE_BUNDLE_FORMAT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "digest/sha256.h"
#include "drevix/errors.h"
#include "release/bundle_codec.h"
#include "release/manifest.h"

namespace drevix {

inline constexpr size_t kBundleHeaderSize = 16;
inline constexpr uint8_t kBundleFormat = 1;
// Pieces are cut from the file at this size, the last one shorter.
inline constexpr uint64_t kBundlePieceBytes = 1 << 20;
inline constexpr size_t kBundlePartRecordSize = 41;

enum class BundlePartKind : uint8_t { kPatch = 0, kContent = 1 };

struct BundlePart {
  BundlePartKind kind = BundlePartKind::kContent;
  uint64_t size = 0;
  Sha256 sha256{};
  std::string source;  // writing: the file that holds it
};

// The payload's size for these parts; UINT64_MAX when it does not fit.
uint64_t unpackedSize(const std::vector<BundlePart>& parts);

// Writes the bundle of `parts` to `fd` (empty, open for writing), reading
// each part from its source: one that no longer has its size and SHA-256
// is kChanged. `shown` names the bundle in messages; `progress` is told the
// bytes of the parts read so far.
Error writeBundle(const std::vector<BundlePart>& parts, int fd, const std::string& shown,
                  const std::function<void(uint64_t)>& progress = {});

// The pieces of the bundle file `fd` holds, `size` bytes from its start.
Error cutPieces(int fd, uint64_t size, const std::string& shown, std::vector<BundlePiece>& pieces);

// What the decoded parts go to.
class BundlePartSink {
 public:
  virtual ~BundlePartSink() = default;
  // A part begins (checked against the manifest by the sink: an error refuses it).
  virtual Error begin(const BundlePart& part) = 0;
  virtual Error bytes(const uint8_t* data, size_t size) = 0;
  // It ended, its size and SHA-256 checked.
  virtual Error end(const BundlePart& part) = 0;
};

// Reads a bundle as its pieces arrive, for the manifest's `record`: each
// piece is checked against its SHA-256 before any byte of it is decoded.
// At most `maxParts` parts are taken. Any fault is kNotAuthentic, with
// `shown` and the reason.
class BundleReader {
 public:
  BundleReader(const BundleRecord& record, size_t maxParts, BundlePartSink& sink, std::string shown);
  ~BundleReader();
  // The number of pieces taken so far.
  size_t piecesDone() const { return done_; }
  // Takes the next piece whole, as the file holds it.
  Error takePiece(const uint8_t* data, size_t size);
  // Once every piece is taken: the payload ended where it should.
  Error finish();

 private:
  Error header(const uint8_t* data);
  Error decoded(const uint8_t* data, size_t size);
  Error fault(const std::string& reason) const;

  const BundleRecord& record_;
  size_t maxParts_;
  BundlePartSink& sink_;
  std::string shown_;
  size_t done_ = 0;
  uint64_t fileBytes_ = 0;  // of the file taken
  std::unique_ptr<BundleDecoder> decoder_;
  uint64_t decodedBytes_ = 0;
  std::vector<uint8_t> table_;  // the payload's head while it is read
  size_t partCount_ = 0;
  bool tableRead_ = false;
  std::vector<BundlePart> parts_;
  size_t part_ = 0;        // the part being decoded
  uint64_t partLeft_ = 0;  // its bytes still to come
  struct Hash;
  std::unique_ptr<Hash> hash_;
};

}  // namespace drevix

#endif  // DREVIX_RELEASE_BUNDLE_FORMAT_H_
