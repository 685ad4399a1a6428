/*
 * Holds a release, and a folder installed from it, to a signed manifest. The signature is verified
 * over the raw text before that text is parsed, and the parsed manifest is then the measure for
 * the other checks. Those on patches and bundles append what they find to the caller's list and go
 * on to the next file. The folder comparison walks the scanned entries and the manifest's side by
 * side. There an Error means the scan itself failed, while differences found are ordinary results.
 */
#include "release/release_check.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "common/name_text.h"
#include "common/read_at.h"
#include "common/regular_file.h"
#include "release/bundle_format.h"
#include "release/folder_marker.h"
#include "release/folder_scan.h"
#include "release/release_layout.h"

namespace drevix {
namespace {

const char* typeName(EntryType type) {
  switch (type) {
    case EntryType::kFolder: return "folder";
    case EntryType::kFile: return "file";
    case EntryType::kLink: return "symbolic link";
    case EntryType::kOther: break;
  }
  return "special file";
}

// Pads to four octal digits, so 420 gives "0644"; snprintf cuts what would not fit the buffer.
std::string modeText(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
  return text;
}

// How `found` differs from `expected`, the same path; empty when it does not.
std::string differenceOf(const ManifestEntry& expected, const ManifestEntry& found) {
  if (found.type != expected.type) {
    return std::string("type: a ") + typeName(found.type) + ", not a " + typeName(expected.type);
  }
  // Links return here either way, so their mode is not compared.
  if (expected.type == EntryType::kLink) {
    if (found.link == expected.link) return {};
    return "link target: " + quotedName(found.link) + ", not " + quotedName(expected.link);
  }
  if (expected.type == EntryType::kFile && found.size != expected.size) {
    return "content: " + std::to_string(found.size) + " bytes, not " + std::to_string(expected.size);
  }
  if (expected.type == EntryType::kFile && found.sha256 != expected.sha256) return "content: another SHA-256";
  // Mode comes last, so it is told only when type and content agree. compareFolder relies on this
  // text starting with "mode".
  if (found.mode != expected.mode) return "mode: " + modeText(found.mode) + ", not " + modeText(expected.mode);
  return {};
}

// The character after the prefix must be '/', so "lib/a" is below "lib" but "lib2/a" is not. An
// empty `folder` has nothing below it, and "." has everything but itself.
bool isBelow(const std::string& path, const std::string& folder) {
  if (folder.empty()) return false;
  if (folder == ".") return path != ".";
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/';
}

}  // namespace

Error verifyManifest(std::string_view manifestText, std::string_view signatureText, const MinisignPublicKey& key,
                     Manifest& manifest, MinisignSignature& signature) {
  Error error = parseSignature(signatureText, signature);
  if (error) return {error.code(), "signature: " + error.detail()};
  error = verifySignature(key, manifestText, signature);
  if (error) return error;
  error = parseManifest(manifestText, manifest);
  if (error) return {error.code(), "manifest " + error.detail()};
  // The comment is rebuilt from the parsed manifest and must match the signed one to the letter.
  // `manifest` and `signature` are already filled when this check fails, so callers may use them
  // only when no error is returned.
  std::string expected = trustedComment(manifest);
  if (signature.trustedComment != expected) {
    return {ErrorCode::kNotAuthentic, "the signed comment " + quotedName(signature.trustedComment) +
                                          " does not match the manifest's header (" + expected + ")"};
  }
  return {};
}

Error readVerifiedManifest(const std::string& manifestPath, const std::string& signaturePath,
                           const MinisignPublicKey& key, Manifest& manifest, MinisignSignature& signature) {
  std::string manifestText, signatureText;
  // Each step runs only if the one before it succeeded, so the first error is the one returned.
  Error error = readWholeFile(manifestPath, kMaxManifestBytes, "manifest", manifestText, ErrorCode::kReleaseDamaged);
  if (!error)
    error = readWholeFile(signaturePath, kMaxSignatureBytes, "signature", signatureText, ErrorCode::kReleaseDamaged);
  if (!error) error = verifyManifest(manifestText, signatureText, key, manifest, signature);
  return error;
}

std::string manifestsDisagree(const Manifest& first, const Manifest& second) {
  if (first.format != kManifestFormat) {
    return std::string(kManifestName) + " is not in format 1, the one clients before bundles read";
  }
  Manifest plain = second;
  // With the format made equal, comparing the written texts covers whatever formatManifest puts in
  // format 1, with no list of fields to keep up here.
  plain.format = kManifestFormat;
  if (formatManifest(plain) != formatManifest(first)) {
    return std::string(kManifest2Name) + " describes another release than " + kManifestName +
           " does (its fields, patch files or entries differ)";
  }
  return {};
}

// The expiry second itself still counts as valid: with an expiry of 100, 100 has not expired and
// 101 has. Without an expiry the answer is false at any time.
bool hasExpired(const Manifest& manifest, int64_t now) { return manifest.expires && now > *manifest.expires; }

UniqueFd openCheckedFile(const std::string& releaseFolder, const std::string& shown, uint64_t size,
                         const Sha256& sha256, std::vector<Difference>& faults) {
  struct stat status;
  UniqueFd fd = openRegularDescriptor((releaseFolder + "/" + shown).c_str(), status);
  Sha256 digest;
  uint64_t read = 0;
  // sha256OfFile gives an Error, true on failure, and is not reached without a descriptor. Size is
  // judged before digest, so a cut file is told by its length.
  if (!fd || sha256OfFile(fd.get(), shown, digest, read)) {
    faults.push_back({shown, errno == ENOENT ? "missing" : "cannot be read"});
  } else if (read != size) {
    faults.push_back({shown, std::to_string(read) + " bytes, not " + std::to_string(size)});
  } else if (digest != sha256) {
    faults.push_back({shown, "another SHA-256 (" + sha256Hex(digest) + ")"});
  } else {
    return fd;
  }
  return {};
}

void checkPatchFiles(const std::string& releaseFolder, const Manifest& manifest, std::vector<Difference>& faults) {
  for (const PatchRecord& record : manifest.patches) {
    // The returned descriptor is dropped and closes at once; only the faults are wanted.
    openCheckedFile(releaseFolder, patchPath(record.name), record.size, record.sha256, faults);
  }
}

namespace {

// Takes the parts as they decode, holding the contents to the manifest's.
class CheckedParts : public BundlePartSink {
 public:
  // Files with the same content share one digest, and emplace keeps the first, so the map has one
  // size for each distinct content.
  explicit CheckedParts(const Manifest& manifest) {
    for (const ManifestEntry& entry : manifest.entries) {
      if (entry.type == EntryType::kFile) sizes_.emplace(entry.sha256, entry.size);
    }
  }
  Error begin(const BundlePart& part) override {
    // Patch parts pass unexamined here; only contents are looked up in the manifest.
    if (part.kind == BundlePartKind::kPatch) return {};
    auto found = sizes_.find(part.sha256);
    if (found == sizes_.end() || found->second != part.size) {
      return {ErrorCode::kNotAuthentic, "a content the release does not have (" + sha256Hex(part.sha256) + ")"};
    }
    // insert reports false for a digest already there, so a second part with the same content ends
    // the reading.
    if (!seen_.insert(part.sha256).second) {
      return {ErrorCode::kNotAuthentic, "a content twice (" + sha256Hex(part.sha256) + ")"};
    }
    return {};
  }
  // The decision is made in begin, from the part's digest and size, so the decoded bytes are not
  // kept.
  Error bytes(const uint8_t*, size_t) override { return {}; }
  Error end(const BundlePart&) override { return {}; }

 private:
  std::map<Sha256, uint64_t> sizes_;
  std::set<Sha256> seen_;
};

// What is wrong with the bundle open as `fd`, or nothing.
std::string bundleFault(int fd, const Manifest& manifest, const BundleRecord& record) {
  struct stat status;
  if (fstat(fd, &status) != 0) return "cannot be read";
  // The whole file's length is held to the record before any piece is read.
  if (static_cast<uint64_t>(status.st_size) != record.size) {
    return std::to_string(status.st_size) + " bytes, not " + std::to_string(record.size);
  }
  CheckedParts parts(manifest);
  const std::string shown = bundlePath(record.name);
  BundleReader reader(record, manifest.entries.size() + 1, parts, shown);
  std::vector<uint8_t> piece;
  Error error;
  // One buffer serves all pieces, resized for each. The first refused piece ends the loop, and
  // finish is asked only when every piece was taken.
  for (const BundlePiece& next : record.pieces) {
    piece.resize(static_cast<size_t>(next.size));
    if (readAt(fd, next.offset, piece.data(), piece.size(), ErrorCode::kReleaseDamaged)) return "cannot be read";
    if ((error = reader.takePiece(piece.data(), piece.size()))) break;
  }
  if (!error) error = reader.finish();
  if (!error) return {};
  // The reader's words after its "NAME is refused: ".
  const std::string& detail = error.detail();
  const std::string refused = shown + " is refused: ";
  // The Difference already carries the path, so "bundles/NAME is refused: a content twice" is cut
  // to "a content twice". A detail that starts otherwise is passed on whole.
  return detail.rfind(refused, 0) == 0 ? detail.substr(refused.size()) : detail;
}

}  // namespace

void checkBundles(const std::string& releaseFolder, const Manifest& manifest, std::vector<Difference>& faults) {
  for (const BundleRecord& record : manifest.bundles) {
    const std::string shown = bundlePath(record.name);
    struct stat status;
    UniqueFd fd = openRegularDescriptor((releaseFolder + "/" + shown).c_str(), status);
    if (!fd) {
      faults.push_back({shown, errno == ENOENT ? "missing" : "cannot be read"});
      continue;
    }
    // The first fault found stands for the whole bundle, and the loop goes on with the next one.
    std::string fault = bundleFault(fd.get(), manifest, record);
    if (!fault.empty()) faults.push_back({shown, fault});
  }
}

Error compareFolder(const std::string& root, const Manifest& manifest, std::vector<Difference>& differences,
                    const ScanShortcuts& shortcuts) {
  std::vector<ManifestEntry> found;
  // What is mounted in the folder is not the folder's: it is told, not read.
  std::set<std::string> mounted;
  // A copy, so that its callback can note mount points here and still call the caller's own. The
  // lambda refers to locals, so it must not outlive this call.
  ScanShortcuts scan = shortcuts;
  scan.mounted = [&](const std::string& path) {
    mounted.insert(path);
    if (shortcuts.mounted) shortcuts.mounted(path);
  };
  Error error = scanFolder(root, found, scan);
  if (error) return error;
  // An update's marker at the top is the folder's, not the release's.
  found.erase(
      std::remove_if(found.begin(), found.end(), [](const ManifestEntry& entry) { return isFolderMarker(entry.path); }),
      found.end());
  // The walk below is a merge, so both lists must be in pathBefore order.
  const std::vector<ManifestEntry>& expected = manifest.entries;
  std::string hidden;  // a path below which nothing more is told
  size_t i = 0, j = 0;
  while (i < expected.size() || j < found.size()) {
    // When neither path comes before the other they are the same, and both flags are set. With a,
    // c expected and a, b, c found, the second round takes only the found b, which is "extra". At
    // least one flag is set in every round, so the loop ends.
    bool takeExpected = j == found.size() || (i < expected.size() && !pathBefore(found[j].path, expected[i].path));
    bool takeFound = i == expected.size() || (j < found.size() && !pathBefore(expected[i].path, found[j].path));
    const std::string& path = takeExpected ? expected[i].path : found[j].path;
    std::string what;
    // Asked first, so a mount point is told as one even where the manifest has an entry of that
    // path.
    if (takeFound && mounted.count(path) != 0) {
      what = "a mount point, not read";
    } else if (takeExpected && takeFound) {
      what = differenceOf(expected[i], found[j]);
    } else {
      what = takeExpected ? "missing" : "extra";
    }
    if (!what.empty() && !isBelow(path, hidden)) {
      differences.push_back({path, what});
      // A folder with only another mode is still compared inside, so it hides nothing. For the
      // rest, a missing "lib" silences "lib/a". Remembering a single path is enough only while
      // pathBefore keeps a folder's whole subtree together.
      if (what.rfind("mode", 0) != 0) hidden = path;
    }
    // The flags count as 0 or 1, so each list moves on only if its entry was used.
    i += takeExpected;
    j += takeFound;
  }
  return {};
}

}  // namespace drevix
