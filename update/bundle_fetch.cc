#include "update/bundle_fetch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "common/error.h"
#include "common/name_text.h"
#include "common/read_at.h"
#include "common/unique_fd.h"
#include "common/write_all.h"
#include "release/bundle_format.h"
#include "release/folder_marker.h"
#include "release/release_layout.h"
#include "update/local_source.h"
#include "update/tree.h"

namespace drevix::update {
namespace {

constexpr const char* kPatchFile = "bundle.patch";
// Breaks a transfer may have, as long as each gets further than the last.
constexpr int kMostResumes = 8;

// Writes the parts into the scratch folder, each held to the manifest.
class ScratchSink : public BundlePartSink {
 public:
  ScratchSink(const Manifest& manifest, const std::string& scratch, const std::string& shown)
      : scratch_(scratch), shown_(shown) {
    for (const ManifestEntry& entry : manifest.entries) {
      if (entry.type == EntryType::kFile) sizes_.emplace(entry.sha256, entry.size);
    }
  }
  Error begin(const BundlePart& part) override {
    std::string path;
    if (part.kind == BundlePartKind::kPatch) {
      path = scratch_ + "/" + kPatchFile;
      patch_ = path;
    } else {
      auto found = sizes_.find(part.sha256);
      if (found == sizes_.end() || found->second != part.size) {
        return {ErrorCode::kNotAuthentic, shown_ + " is refused: it holds a content the release does not have"};
      }
      if (!done_.insert(part.sha256).second) {
        return {ErrorCode::kNotAuthentic, shown_ + " is refused: it holds a content twice"};
      }
      const ObjectPlace place = objectPlace(part.sha256);
      const std::string objects = scratch_ + "/" + kObjectsFolder;
      for (const std::string& folder : {objects, objects + "/" + place.fan}) {
        if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return writeError("cannot make", quotedName(folder));
      }
      path = objects + "/" + place.fan + "/" + place.name;
    }
    out_ = UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    shownOut_ = quotedName(path);
    if (!out_) return writeError("cannot make", shownOut_);
    return {};
  }
  Error bytes(const uint8_t* data, size_t size) override {
    if (!writeAll(out_.get(), data, size)) return writeError("cannot write", shownOut_);
    return {};
  }
  // The reader has held the part to its SHA-256 by then, and begin() that
  // SHA-256 to the manifest: the staging moves it into place unread.
  Error end(const BundlePart&) override {
    out_.reset();
    return {};
  }
  const std::optional<std::string>& patch() const { return patch_; }

 private:
  std::string scratch_;
  std::string shown_;
  std::map<Sha256, uint64_t> sizes_;
  std::set<Sha256> done_;
  std::optional<std::string> patch_;
  UniqueFd out_;
  std::string shownOut_;
};

}  // namespace

const BundleRecord* bundleFor(const Manifest& manifest, const std::vector<ManifestEntry>& installed) {
  if (manifest.bundles.empty()) return nullptr;
  // A folder that holds nothing but itself (and a marker) is installed into.
  const bool holdsAnything = std::any_of(installed.begin(), installed.end(), [](const ManifestEntry& entry) {
    return entry.path != "." && !isFolderMarker(entry.path);
  });
  const std::optional<Sha256> from = holdsAnything ? std::optional<Sha256>(listingDigest(installed)) : std::nullopt;
  for (const BundleRecord& bundle : manifest.bundles) {
    if (bundle.from == from) return &bundle;
  }
  return nullptr;
}

namespace {

// Keeps of what an earlier run fetched to `fd` the pieces that check, and
// cuts the rest; the bytes kept.
Error keepCheckedPieces(int fd, const BundleRecord& bundle, const std::string& shown, uint64_t& kept) {
  struct stat status;
  if (fstat(fd, &status) != 0) return writeError("cannot examine", shown);
  if (!S_ISREG(status.st_mode)) return {ErrorCode::kCannotWrite, shown + " is not a regular file"};
  const uint64_t have = static_cast<uint64_t>(status.st_size);
  kept = 0;
  std::vector<uint8_t> piece;
  for (const BundlePiece& next : bundle.pieces) {
    if (have > bundle.size || next.offset + next.size > have) break;
    piece.resize(static_cast<size_t>(next.size));
    if (readAt(fd, next.offset, piece.data(), piece.size(), ErrorCode::kCannotWrite)) break;
    if (sha256Of(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size())) != next.sha256) break;
    kept = next.offset + next.size;
  }
  if (kept != have && ftruncate(fd, static_cast<off_t>(kept)) != 0) return writeError("cannot empty", shown);
  return {};
}

}  // namespace

Error fetchBundle(Source& source, const Manifest& manifest, const BundleRecord& bundle, const std::string& kept,
                  const std::string& scratch, uint64_t& fetched, const std::function<void(uint64_t arriving)>& progress,
                  UnpackedBundle& unpacked) {
  const std::string name = bundlePath(bundle.name);
  const std::string shownKept = quotedName(kept);
  UniqueFd fd(open(kept.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return writeError("cannot make", shownKept);
  uint64_t have = 0;
  if (Error error = keepCheckedPieces(fd.get(), bundle, shownKept, have)) return error;
  ScratchSink sink(manifest, scratch, quotedName(name));
  BundleReader reader(bundle, manifest.entries.size() + 1, sink, quotedName(name));
  std::vector<uint8_t> piece;
  Error refused;
  // Checks and decodes the pieces that have arrived whole, up to `end`.
  auto feed = [&](uint64_t end) -> Error {
    while (!refused && reader.piecesDone() < bundle.pieces.size()) {
      const BundlePiece& next = bundle.pieces[reader.piecesDone()];
      if (next.offset + next.size > end) break;
      piece.resize(static_cast<size_t>(next.size));
      refused = readAt(fd.get(), next.offset, piece.data(), piece.size(), ErrorCode::kCannotWrite);
      if (!refused) refused = reader.takePiece(piece.data(), piece.size());
    }
    return refused;
  };
  // What is refused, or unpacked, is of no more use; what a break, a
  // cancel or a full disk cut short is kept for the next run.
  auto done = [&](Error error) {
    const ErrorCode code = error.code();
    if (!error || code == ErrorCode::kNotAuthentic || code == ErrorCode::kReleaseDamaged ||
        code == ErrorCode::kTooLarge) {
      unlink(kept.c_str());
    }
    return error;
  };
  for (int attempt = 0; have < bundle.size; ++attempt) {
    FetchRequest request;
    request.name = name;
    request.keptAs = shownKept;
    request.maxBytes = bundle.size;
    request.size = bundle.size;
    request.resumeFrom = have;
    // A read that fails tells no result: what it received is counted here.
    uint64_t got = 0;
    request.progress = [&](uint64_t received) {
      got = received;
      if (progress) progress(received);  // `fetched` holds the earlier reads' bytes
    };
    // A piece that does not check ends the transfer.
    request.check = [&](uint64_t held) { return feed(held); };
    FetchResult result;
    Error error = source.fetch(request, fd.get(), result);
    if (!error) got = result.received;
    fetched += got;
    if (refused) return done(refused);
    if (!error) break;
    if ((error.code() != ErrorCode::kUnreachable && error.code() != ErrorCode::kTruncated) || got == 0 ||
        attempt == kMostResumes) {
      return done(error);
    }
    struct stat status;
    if (fstat(fd.get(), &status) != 0) return done(writeError("cannot examine", shownKept));
    have = std::min<uint64_t>(static_cast<uint64_t>(status.st_size), bundle.size);
  }
  if (Error error = feed(bundle.size)) return done(error);
  if (Error error = reader.finish()) return done(error);
  unpacked.patch = sink.patch();
  return done({});
}


}  // namespace drevix::update
