// check: a release's signature, manifest, expiry and patch files, and an
// installed folder against it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "authoring/tree/release_tree.h"
#include "programs/tool/command_util.h"
#include "programs/tool/commands.h"
#include "programs/tool/progress_line.h"
#include "common/name_text.h"
#include "common/utc_time.h"
#include "release/compressed_objects.h"
#include "release/folder_scan.h"
#include "release/release_check.h"
#include "release/release_layout.h"

namespace drevix {
namespace {

// The statuses of what check finds.
constexpr int kPatchFaultStatus = 5;
// Returned only when no patch fault was found, since kPatchFaultStatus takes precedence in
// runCheck.
constexpr int kFolderDiffersStatus = 6;

// Paths worked out from the release operand. Nothing here promises that a file exists at any of
// them.
struct ReleaseFiles {
  std::string manifest, signature, folder;
  std::string manifest2, signature2;  // where a folder's manifest2 would be; empty for another file
};

// A folder holds its files under fixed names. For a file, the signature's path is the file's own
// with the suffix appended, and the folder is the text up to the last slash: "out/x" gives the
// folder "out/" and, unless x is kManifestName, no manifest2 to look for.
ReleaseFiles releaseFiles(const std::string& release) {
  if (isFolder(release)) {
    return {joinPath(release, kManifestName), joinPath(release, kSignatureName), release,
            joinPath(release, kManifest2Name), joinPath(release, kSignature2Name)};
  }
  size_t slash = release.rfind('/');
  // The slash is kept, so that "/x" gives the folder "/" and not an empty string.
  std::string folder = slash == std::string::npos ? "." : release.substr(0, slash + 1);
  if (release.substr(slash == std::string::npos ? 0 : slash + 1) != kManifestName) {
    return {release, release + kSignatureSuffix, folder, {}, {}};
  }
  // Empty for a bare name, where `folder` is ".", so that the second manifest's path is written in
  // the same form as the first's.
  const std::string above = release.substr(0, slash == std::string::npos ? 0 : slash + 1);
  return {release, release + kSignatureSuffix, folder, above + kManifest2Name, above + kSignature2Name};
}

// Only a path that is empty or fails with ENOENT counts as missing. A dangling link, or a path
// that can't be examined, counts as there, so that the read that follows reports the trouble
// instead of a manifest2 being passed over in silence.
bool isThere(const std::string& path) {
  struct stat status;
  return !path.empty() && (lstat(path.c_str(), &status) == 0 || errno != ENOENT);
}

std::string differenceLines(const std::vector<Difference>& list) {
  std::string out;
  for (const Difference& difference : list) out += quotedName(difference.path) + ": " + difference.what + "\n";
  return out;
}

// `key` goes into the JSON without escaping, so it must be plain text such as "fault". The size
// test is true once an object follows the opening bracket, which puts commas between objects only.
std::string differenceJson(const std::vector<Difference>& list, const char* key) {
  std::string out = "[";
  for (const Difference& difference : list) {
    if (out.size() > 1) out += ", ";
    out += "{\"path\": " + jsonString(difference.path) + ", \"" + key + "\": " + jsonString(difference.what) + "}";
  }
  return out + "]";
}

// A null `differences` means that no folder was compared, while an empty list means one was
// compared and matched. It may be non-null only with a second operand, which the text form reads
// to name the folder.
std::string report(const CommandOptions& options, const Manifest& manifest, const MinisignSignature& signature,
                   const std::vector<Difference>& patchFaults, const std::vector<Difference>* differences) {
  const std::string& release = options.operands[0];
  std::string expires = manifest.expires ? formatUtcTime(*manifest.expires) : "never";
  if (options.json) {
    std::string out = "{\"release\": " + jsonString(release) + ", \"product\": " + jsonString(manifest.product) +
                      ", \"name\": " + jsonString(manifest.release) +
                      ", \"sequence\": " + std::to_string(manifest.sequence) +
                      ", \"expires\": " + (manifest.expires ? jsonString(expires) : "null") +
                      ", \"keyId\": " + jsonString(keyIdText(signature.id)) +
                      ", \"entries\": " + std::to_string(manifest.entries.size()) +
                      ", \"patchFaults\": " + differenceJson(patchFaults, "fault");
    // The key is left out altogether when no folder was compared, so a reader can tell that from
    // an empty list.
    if (differences) out += ", \"differences\": " + differenceJson(*differences, "difference");
    return out + "}\n";
  }
  std::string out = differenceLines(patchFaults);
  if (differences) out += differenceLines(*differences);
  out += quotedName(release) + ": release " + quotedName(manifest.release) + " of " + quotedName(manifest.product) +
         ", sequence " + std::to_string(manifest.sequence) + ", expires " + expires + ", signed with key " +
         keyIdText(signature.id) + "; " + counted(manifest.patches.size(), "patch file", "patch files") + ", " +
         (patchFaults.empty() ? "no faults" : counted(patchFaults.size(), "fault", "faults"));
  if (differences) {
    out += "; " + quotedName(options.operands[1]) + ": " + counted(manifest.entries.size(), "path", "paths") + ", " +
           (differences->empty() ? "no differences" : counted(differences->size(), "difference", "differences"));
  }
  return out + "\n";
}

}  // namespace

// Works from the outside in: the key, the signed manifests, their agreement and the expiry, each
// ending the run on failure. Only then are the files that the manifests describe looked at, where
// faults are collected and reported together.
CommandOutcome runCheck(const CommandOptions& options) {
  auto keyOption = options.values.find("-k");
  if (keyOption == options.values.end()) return usageFailure("check needs -k PUBKEY");
  if (options.operands.size() == 2 && !isFolder(options.operands[1])) {
    return usageFailure(options.operands[1] + " is not a folder");
  }
  MinisignPublicKey key;
  CommandOutcome read = readPublicKeyFile(keyOption->second, key);
  if (read.status != 0) return read;
  ReleaseFiles files = releaseFiles(options.operands[0]);
  Manifest manifest;
  MinisignSignature signature;
  Error error = readVerifiedManifest(files.manifest, files.signature, key, manifest, signature);
  // An invalid argument is passed on as it is; the other errors are worded as a refusal of the
  // named manifest.
  if (error.code() == ErrorCode::kInvalidArgument) return failed(error);
  if (error) return failed(error.code(), quotedName(files.manifest) + " is refused: " + error.detail());
  // A folder made before manifest2 has manifest only; one with both must
  // hold one release twice, which each verifies on its own.
  Manifest second;
  // Once manifest2 counts as there it must verify with the same key and agree with the first;
  // there is no falling back to the first alone.
  const bool hasSecond = isThere(files.manifest2);
  if (hasSecond) {
    MinisignSignature signature2;
    error = readVerifiedManifest(files.manifest2, files.signature2, key, second, signature2);
    if (error.code() == ErrorCode::kInvalidArgument) return failed(error);
    if (error) return failed(error.code(), quotedName(files.manifest2) + " is refused: " + error.detail());
    std::string disagreement = manifestsDisagree(manifest, second);
    if (!disagreement.empty()) {
      return failed(ErrorCode::kNotAuthentic, quotedName(files.manifest2) + " is refused: " + disagreement);
    }
  }
  // Bundles and compressed objects are checked against manifest2 when there is one; patch files
  // and the installed folder are checked against the first manifest either way. Both objects live
  // to the end of the function, so the reference stays valid.
  const Manifest& full = hasSecond ? second : manifest;
  // The message dereferences `expires`, so hasExpired must be true only for a manifest that has an
  // expiry.
  if (hasExpired(manifest, std::time(nullptr))) {
    return failed(ErrorCode::kExpired, quotedName(files.manifest) + " expired at " +
                                           formatUtcTime(*manifest.expires) + " (release " +
                                           quotedName(manifest.release) + ", sequence " +
                                           std::to_string(manifest.sequence) + ")");
  }
  // What the checks read: the patch files, and the files of FOLDER.
  uint64_t total = 0;
  for (const PatchRecord& patch : manifest.patches) total = addCapped(total, patch.size);
  if (options.operands.size() == 2) {
    for (const ManifestEntry& entry : manifest.entries) total = addCapped(total, entry.size);
  }
  // Progress goes to stderr, and only when that is a terminal, so it never mixes with the report
  // or with a log.
  ReadProgress progress(!options.quiet && !options.json && isatty(STDERR_FILENO), STDERR_FILENO);
  progress.start("checking " + quotedName(options.operands[0]), total);
  std::vector<Difference> patchFaults;
  // The three checks share one list, so a fault in a bundle or a compressed object also gives
  // kPatchFaultStatus.
  checkPatchFiles(files.folder, manifest, patchFaults);
  checkBundles(files.folder, full, patchFaults);
  checkCompressedObjects(files.folder, full, patchFaults);
  std::vector<Difference> differences;
  if (options.operands.size() == 2) {
    error = compareFolder(options.operands[1], manifest, differences);
    if (error) return failed(error);
  }
  progress.stop();
  // Two faults and three differences give 5, three differences alone give 6, and neither gives 0.
  // The report still lists both kinds.
  int status = !patchFaults.empty() ? kPatchFaultStatus : !differences.empty() ? kFolderDiffersStatus : 0;
  if (options.quiet) return {status, {}, false};
  return printed(
      report(options, manifest, signature, patchFaults, options.operands.size() == 2 ? &differences : nullptr), status);
}

}  // namespace drevix
