// prune: the objects, patch files and bundles of a release folder that its manifest
// does not name, listed with their sizes, and removed with --yes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "authoring/tree/release_tree.h"
#include "programs/tool/command_util.h"
#include "programs/tool/commands.h"
#include "programs/tool/tool_output.h"
#include "common/directory.h"
#include "common/name_text.h"
#include "common/regular_file.h"
#include "release/compressed_objects.h"
#include "release/folder_scan.h"
#include "release/manifest.h"
#include "release/release_check.h"
#include "release/release_layout.h"

namespace drevix {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// What the manifest names, and when it was written.
struct Needed {
  std::set<Sha256> objects;
  std::set<Sha256> compressed;  // by their own digests: the copies and their index
  std::set<std::string> patches;
  std::set<std::string> bundles;
  timespec written{};
};

struct Stray {
  std::string path;  // in OUTDIR: "objects/ab/cdef...", "patches/NAME", "bundles/NAME"
  uint64_t size = 0;
};

struct Pruning {
  const std::string& outdir;
  const Needed& needed;
  bool remove;
  std::vector<Stray> strays;  // removed, with `remove`
  uint64_t objectsKept = 0;
  uint64_t compressedKept = 0;
  uint64_t patchesKept = 0;
  uint64_t bundlesKept = 0;
  uint64_t newerLeft = 0;
};

// The names in the open folder `dir`, in byte order.
Error namesIn(int dir, const std::string& shown, std::vector<std::string>& names) {
  return namesInFolder(dir, ErrorCode::kInvalidArgument, "cannot read the folder", shown, names);
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// Opens the folder `name` of `dir`; a missing one holds nothing.
Error openIfThere(int dir, const std::string& name, const std::string& shown, UniqueFd& folder) {
  folder = UniqueFd(openat(dir, name.c_str(), kFolderFlags));
  if (folder || errno == ENOENT) return {};
  return {ErrorCode::kInvalidArgument, "cannot open the folder " + shown + ": " + std::strerror(errno)};
}

// Looks at the regular file `name` of `dir`, the folder `folder` of
// OUTDIR, which is kept when `kept` says so: it is counted, left or
// removed.
Error consider(int dir, const std::string& folder, const std::string& name, bool kept, uint64_t& keptCount,
               Pruning& pruning) {
  std::string path = folder + "/" + name;
  struct stat status;
  if (fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return {ErrorCode::kInvalidArgument,
            "cannot examine " + joinPath(pruning.outdir, path) + ": " + std::strerror(errno)};
  }
  // Links and folders are no files a release writes there: left alone.
  if (!S_ISREG(status.st_mode)) return {};
  if (kept) {
    ++keptCount;
    return {};
  }
  // With no lock between them, a release writing into OUTDIR now adds its
  // objects before its manifest: what changed since the manifest was
  // written may be one of them.
  if (!before(status.st_mtim, pruning.needed.written)) {
    ++pruning.newerLeft;
    return {};
  }
  if (pruning.remove && unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) {
    return {ErrorCode::kCannotWrite, "cannot remove " + joinPath(pruning.outdir, path) + ": " + std::strerror(errno)};
  }
  pruning.strays.push_back({path, static_cast<uint64_t>(status.st_size)});
  return {};
}

bool isFanName(const std::string& name) {
  return name.size() == kFanDigits && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The files of objects/ or compressed/ (`folderName`), kept when `needed` names them.
Error pruneFanned(int out, const char* folderName, const std::set<Sha256>& needed, uint64_t& kept, Pruning& pruning) {
  UniqueFd objects;
  Error error = openIfThere(out, folderName, joinPath(pruning.outdir, folderName), objects);
  std::vector<std::string> fans;
  if (!error && objects) error = namesIn(objects.get(), joinPath(pruning.outdir, folderName), fans);
  for (const std::string& fan : fans) {
    if (error) break;
    if (!isFanName(fan)) continue;
    std::string folder = joinPath(folderName, fan);
    UniqueFd dir(openat(objects.get(), fan.c_str(), kFolderFlags));
    if (!dir) continue;  // not a folder: nothing a release put there
    std::vector<std::string> names;
    error = namesIn(dir.get(), joinPath(pruning.outdir, folder), names);
    size_t removedBefore = pruning.strays.size();
    for (size_t i = 0; i < names.size() && !error; ++i) {
      Sha256 digest;
      bool named = parseSha256Hex(fan + names[i], digest) && sha256Hex(digest) == fan + names[i] &&
                   needed.count(digest) != 0;
      error = consider(dir.get(), folder, names[i], named, kept, pruning);
    }
    // A fan folder emptied here goes too; one that still holds anything stays.
    if (pruning.remove && pruning.strays.size() > removedBefore) unlinkat(objects.get(), fan.c_str(), AT_REMOVEDIR);
  }
  return error;
}

Error pruneObjects(int out, Pruning& pruning) {
  Error error = pruneFanned(out, kObjectsFolder, pruning.needed.objects, pruning.objectsKept, pruning);
  if (error) return error;
  return pruneFanned(out, kCompressedFolder, pruning.needed.compressed, pruning.compressedKept, pruning);
}

Error prunePatches(int out, Pruning& pruning) {
  UniqueFd patches;
  Error error = openIfThere(out, kPatchesFolder, joinPath(pruning.outdir, kPatchesFolder), patches);
  std::vector<std::string> names;
  if (!error && patches) error = namesIn(patches.get(), joinPath(pruning.outdir, kPatchesFolder), names);
  for (size_t i = 0; i < names.size() && !error; ++i) {
    error = consider(patches.get(), kPatchesFolder, names[i], pruning.needed.patches.count(names[i]) != 0,
                     pruning.patchesKept, pruning);
  }
  return error;
}

// Bundles of earlier releases go as their patch files do.
Error pruneBundles(int out, Pruning& pruning) {
  UniqueFd bundles;
  Error error = openIfThere(out, kBundlesFolder, joinPath(pruning.outdir, kBundlesFolder), bundles);
  std::vector<std::string> names;
  if (!error && bundles) error = namesIn(bundles.get(), joinPath(pruning.outdir, kBundlesFolder), names);
  for (size_t i = 0; i < names.size() && !error; ++i) {
    error = consider(bundles.get(), kBundlesFolder, names[i], pruning.needed.bundles.count(names[i]) != 0,
                     pruning.bundlesKept, pruning);
  }
  return error;
}

// Reads the manifest `name` of OUTDIR, verified with -k's key when one is given.
CommandOutcome readManifest(const CommandOptions& options, const std::string& name, const std::string& signatureName,
                            Manifest& manifest) {
  const std::string& outdir = options.operands[0];
  std::string shown = joinPath(outdir, name);
  auto key = options.values.find("-k");
  if (key != options.values.end()) {
    MinisignPublicKey publicKey;
    CommandOutcome read = readPublicKeyFile(key->second, publicKey);
    if (read.status != 0) return read;
    MinisignSignature signature;
    Error error = readVerifiedManifest(shown, joinPath(outdir, signatureName), publicKey, manifest, signature);
    if (error.code() == ErrorCode::kInvalidArgument) return failed(error);
    if (error)
      return failed(error.code(), quotedName(shown) + " is refused: " + error.detail() + "; nothing was removed");
  } else {
    std::string text;
    Error error = readWholeFile(shown, kMaxManifestBytes, "manifest", text, ErrorCode::kReleaseDamaged);
    if (!error) error = parseManifest(text, manifest);
    if (error.code() == ErrorCode::kReleaseDamaged) {
      return failed(error.code(), quotedName(shown) + " is damaged: " + error.detail() + "; nothing was removed");
    }
    if (error) return failed(error);
  }
  return {};
}

CommandOutcome addNeeded(const std::string& outdir, const std::string& shown, const Manifest& manifest,
                         Needed& needed) {
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.type == EntryType::kFile) needed.objects.insert(entry.sha256);
  }
  for (const PatchRecord& patch : manifest.patches) needed.patches.insert(patch.name);
  for (const BundleRecord& bundle : manifest.bundles) needed.bundles.insert(bundle.name);
  // Without the index, which compressed copies the release needs is not known.
  Error error = neededCompressed(outdir, manifest, needed.compressed);
  if (error) return failed(error.code(), quotedName(shown) + " names an index of compressed objects that is refused: " +
                                             error.detail() + "; nothing was removed");
  return {};
}

// Reads OUTDIR's manifests: what either names is kept. manifest2 is
// missing from a folder made before it was.
CommandOutcome readNeeded(const CommandOptions& options, int out, Needed& needed) {
  const std::string& outdir = options.operands[0];
  std::string shown = joinPath(outdir, kManifestName);
  // Its time is taken before it is read: a manifest replaced in between is
  // newer than the time taken, and so are the files it names anew. A
  // release puts manifest2 in place before manifest, so what either names
  // anew is newer than this time too.
  struct stat status;
  if (fstatat(out, kManifestName, &status, 0) != 0) {
    return failed(ErrorCode::kInvalidArgument, "cannot read the manifest " + shown + ": " + std::strerror(errno));
  }
  needed.written = status.st_mtim;
  Manifest manifest;
  CommandOutcome step = readManifest(options, kManifestName, kSignatureName, manifest);
  if (step.status == 0) step = addNeeded(outdir, shown, manifest, needed);
  if (step.status != 0 || (fstatat(out, kManifest2Name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)) {
    return step;
  }
  step = readManifest(options, kManifest2Name, kSignature2Name, manifest);
  if (step.status == 0) step = addNeeded(outdir, joinPath(outdir, kManifest2Name), manifest, needed);
  return step;
}

uint64_t totalSize(const std::vector<Stray>& strays) {
  uint64_t total = 0;
  for (const Stray& stray : strays) total = addCapped(total, stray.size);
  return total;
}

std::string reportJson(const Pruning& pruning) {
  std::string files = "[";
  for (const Stray& stray : pruning.strays) {
    files += (files.size() > 1 ? ", " : "") + std::string("{\"path\": ") + jsonString(stray.path) +
             ", \"size\": " + std::to_string(stray.size) + "}";
  }
  return "{\"release\": " + jsonString(pruning.outdir) + ", \"dryRun\": " + (pruning.remove ? "false" : "true") +
         ", \"files\": " + files + "], \"bytes\": " + std::to_string(totalSize(pruning.strays)) +
         ", \"objectsKept\": " + std::to_string(pruning.objectsKept) +
         ", \"patchesKept\": " + std::to_string(pruning.patchesKept) +
         ", \"newerLeft\": " + std::to_string(pruning.newerLeft) + "}\n";
}

std::string fileLines(const Pruning& pruning) {
  std::string out;
  for (const Stray& stray : pruning.strays) {
    out += (pruning.remove ? "removed " : "would remove ") + quotedName(joinPath(pruning.outdir, stray.path)) + " (" +
           readableSize(stray.size) + ")\n";
  }
  return out;
}

std::string summary(const Pruning& pruning) {
  std::string out = quotedName(pruning.outdir) + ": ";
  if (pruning.strays.empty()) {
    out += "nothing to remove";
  } else {
    out += (pruning.remove ? "removed " : "would remove ") + counted(pruning.strays.size(), "file", "files") + ", " +
           readableSize(totalSize(pruning.strays));
  }
  out += "; kept " + counted(pruning.objectsKept, "object", "objects") + " and " +
         counted(pruning.patchesKept, "patch file", "patch files") + " the manifest names";
  if (pruning.newerLeft) out += "; left " + counted(pruning.newerLeft, "file", "files") + " newer than the manifest";
  if (!pruning.remove && !pruning.strays.empty()) out += "; run again with --yes to remove them";
  return out + "\n";
}

}  // namespace

CommandOutcome runPrune(const CommandOptions& options) {
  const std::string& outdir = options.operands[0];
  UniqueFd out;
  Error error = openFolder(AT_FDCWD, outdir, quotedName(outdir), false, out);
  if (error) return failed(error);
  // A release writes its objects before the manifest that names them: with
  // the release folder's lock held, none is under way while the manifest is
  // read and the files it does not name are removed. A dry run takes no
  // lock, and counts what is newer than the manifest as under way.
  UniqueFd lock;
  if (options.yes) {
    error = lockReleaseFolder(out.get(), outdir, kReleaseLockWait, lock);
    if (error) return failed(Error{error.code(), error.detail() + "; nothing was removed"});
  }
  Needed needed;
  CommandOutcome read = readNeeded(options, out.get(), needed);
  if (read.status != 0) return read;
  Pruning pruning{outdir, needed, options.yes, {}};
  error = pruneObjects(out.get(), pruning);
  if (!error) error = prunePatches(out.get(), pruning);
  if (!error) error = pruneBundles(out.get(), pruning);
  if (error) {
    // What was removed before the failure is told all the same.
    if (options.json || options.quiet || !pruning.remove) return failed(error);
    CommandOutcome outcome = printed(fileLines(pruning));
    if (outcome.status != 0) return outcome;
    CommandOutcome failure = failed(error);
    failure.reported = true;
    return failure;
  }
  if (options.json) return printed(reportJson(pruning));
  if (options.quiet) return {};
  return printed(fileLines(pruning) + summary(pruning));
}

}  // namespace drevix
