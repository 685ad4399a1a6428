#include "programs/tool/release_bundles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <set>

#include "common/error.h"
#include "common/name_text.h"
#include "common/read_at.h"
#include "common/replace_file.h"
#include "common/signal_cleanup.h"
#include "common/unique_fd.h"
#include "common/workers.h"
#include "digest/md5.h"
#include "drevix/drevix.h"
#include "format/format.h"
#include "release/bundle_format.h"
#include "release/folder_marker.h"
#include "release/folder_scan.h"
#include "release/release_layout.h"

namespace drevix {
namespace {

using ContentKey = std::pair<uint64_t, Sha256>;

std::string joined(const std::string& root, const std::string& path) {
  return root.empty() || root.back() == '/' ? root + path : root + "/" + path;
}

// The release's patch files, their headers read once for every old tree.
struct PatchFiles {
  std::vector<EntryFinder> finders;
  std::vector<UniqueFd> fds;
};

Error openPatches(const std::vector<std::string>& paths, PatchFiles& patches) {
  for (const std::string& path : paths) {
    EntryFinder finder;
    if (Error error = EntryFinder::open(path, finder)) return error;
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errnoError(ErrorCode::kPatchUnreadable, "cannot read the patch file", quotedName(path));
    patches.finders.push_back(std::move(finder));
    patches.fds.push_back(std::move(fd));
  }
  return {};
}

// The entry found, whole, when it makes exactly `wanted` (the file at
// `newPath`): an entry is made for an old content, which other paths of
// the old tree may share with another new content.
bool takeEntry(const EntryMatch& match, int patchFd, const ManifestEntry& wanted, const std::string& newPath,
               std::vector<uint8_t>& bytes) {
  uint8_t raw[kEntryHeaderSize];
  if (readAt(patchFd, match.entryOffset, raw, sizeof raw, ErrorCode::kPatchUnreadable)) return false;
  const EntryHeader header = decodeEntryHeader(raw);
  struct stat status;
  if (fstat(patchFd, &status) != 0 || header.newSize < 0 || static_cast<uint64_t>(header.newSize) != wanted.size ||
      header.payloadLength < 0) {
    return false;
  }
  // The entry lies whole within the patch file, or it is not taken.
  const uint64_t fileSize = static_cast<uint64_t>(status.st_size);
  if (match.entryOffset > fileSize || fileSize - match.entryOffset < kEntryHeaderSize ||
      static_cast<uint64_t>(header.payloadLength) > fileSize - match.entryOffset - kEntryHeaderSize) {
    return false;
  }
  FILE* file = std::fopen(newPath.c_str(), "rbe");
  if (!file) return false;
  Digest digest;
  const int failed = digestFile(file, digest);
  std::fclose(file);
  if (failed != 0 || digest != header.newDigest) return false;
  bytes.resize(kEntryHeaderSize + static_cast<size_t>(header.payloadLength));
  return !readAt(patchFd, match.entryOffset, bytes.data(), bytes.size(), ErrorCode::kPatchUnreadable);
}

// One bundle's parts: for the old tree `old` at `oldRoot`, the entries that
// rebuild its changed files (a patch file written at `patchPath`) and the
// contents it lacks otherwise, planned as the client plans; for none,
// every content.
Error partsFor(const BundleJob& job, const Manifest& manifest, const std::vector<ManifestEntry>* old,
               const std::string& oldRoot, const PatchFiles& patches, const std::string& patchPath,
               std::vector<BundlePart>& parts) {
  std::set<ContentKey> have;
  std::map<std::string, const ManifestEntry*> oldFiles;
  if (old) {
    for (const ManifestEntry& entry : *old) {
      if (entry.type != EntryType::kFile) continue;
      have.emplace(entry.size, entry.sha256);
      oldFiles.emplace(entry.path, &entry);
    }
  }
  std::vector<std::vector<uint8_t>> entries;
  std::set<std::pair<size_t, uint64_t>> taken;
  std::set<ContentKey> added;
  std::vector<BundlePart> contents;
  for (const ManifestEntry& wanted : manifest.entries) {
    if (wanted.type != EntryType::kFile || have.count({wanted.size, wanted.sha256})) continue;
    bool rebuilt = false;
    if (oldFiles.count(wanted.path)) {
      for (size_t i = 0; i < patches.finders.size(); ++i) {
        EntryMatch match;
        if (Error error = patches.finders[i].find(joined(oldRoot, wanted.path), match)) return error;
        if (match.kind != MatchKind::kFound) continue;
        std::vector<uint8_t> bytes;
        if (taken.count({i, match.entryOffset})) {
          rebuilt = true;
        } else if (takeEntry(match, patches.fds[i].get(), wanted, joined(job.newRoot, wanted.path), bytes)) {
          taken.insert({i, match.entryOffset});
          entries.push_back(std::move(bytes));
          rebuilt = true;
        }
        break;  // the client takes the first patch file's entry, made right or not
      }
    }
    if (rebuilt || !added.insert({wanted.size, wanted.sha256}).second) continue;
    BundlePart part;
    part.size = wanted.size;
    part.sha256 = wanted.sha256;
    part.source = joined(job.newRoot, wanted.path);
    contents.push_back(std::move(part));
  }
  parts.clear();
  if (!entries.empty()) {
    if (Error error = appendEntries(patchPath, entries)) return error;
    BundlePart patch;
    patch.kind = BundlePartKind::kPatch;
    patch.source = patchPath;
    UniqueFd fd(open(patchPath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return errnoError(ErrorCode::kCannotWrite, "cannot read back", quotedName(patchPath));
    if (Error error = sha256OfFile(fd.get(), patchPath, patch.sha256, patch.size)) return error;
    parts.push_back(std::move(patch));
  }
  parts.insert(parts.end(), contents.begin(), contents.end());
  return {};
}

// Writes the bundle of `parts` into bundles/, named by its SHA-256.
Error putBundle(const BundleJob& job, int bundles, const std::string& sideName, const std::vector<BundlePart>& parts,
                BundleRecord& record) {
  const std::string shown = quotedName(joined(job.outdir, bundlePath(sideName)));
  // The side file goes however the run ends before it has its name: an
  // error, or a terminating signal during the long compression.
  OwnedTempFile side;
  unlinkat(bundles, sideName.c_str(), 0);  // a killed run's of the same number
  UniqueFd fd(side.create(bundles, sideName.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!fd) return errnoError(ErrorCode::kCannotWrite, "cannot make", shown);
  uint64_t before = 0;
  Error error = writeBundle(parts, fd.get(), shown, [&](uint64_t read) {
    if (job.read) job.read->fetch_add(read - before);
    before = read;
  });
  if (!error && fsync(fd.get()) != 0) error = errnoError(ErrorCode::kCannotWrite, "cannot sync", shown);
  Sha256 digest;
  if (!error && lseek(fd.get(), 0, SEEK_SET) != 0) error = errnoError(ErrorCode::kCannotWrite, "cannot read", shown);
  if (!error) error = sha256OfFile(fd.get(), shown, digest, record.size);
  if (!error) error = cutPieces(fd.get(), record.size, shown, record.pieces);
  if (!error) {
    record.name = sha256Hex(digest);
    record.unpacked = unpackedSize(parts);
    TerminatingSignalsBlocked blocked;
    if (renameat(bundles, sideName.c_str(), bundles, record.name.c_str()) != 0) {
      error = errnoError(ErrorCode::kCannotWrite, "cannot rename", shown);
    } else {
      side.disown();
    }
  }
  // The manifest that names the bundle is put in place later: the name must
  // last before it does.
  if (!error && !syncDirectory(bundles)) {
    error = errnoError(ErrorCode::kCannotWrite, "cannot sync", quotedName(joined(job.outdir, kBundlesFolder)));
  }
  return error;
}

// What one bundle is made from.
struct Made {
  std::optional<Sha256> from;
  std::vector<ManifestEntry> old;
  std::string root;
  Error error;
  BundleRecord record;
};

}  // namespace

uint64_t bundleBytes(const Manifest& manifest, size_t oldRoots) {
  std::set<Sha256> contents;
  uint64_t total = 0;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.type == EntryType::kFile && contents.insert(entry.sha256).second &&
        __builtin_add_overflow(total, entry.size, &total)) {
      return UINT64_MAX;
    }
  }
  uint64_t all;
  return __builtin_mul_overflow(total, oldRoots + 1, &all) ? UINT64_MAX : all;
}

Error makeBundles(const BundleJob& job, Manifest& manifest) {
  std::vector<Made> made(1);
  std::set<Sha256> seen;
  for (const std::string& root : job.oldRoots) {
    Made one;
    one.root = root;
    if (Error error = scanFolder(root, one.old)) return error;
    one.from = listingDigest(one.old);
    if (!seen.insert(*one.from).second) continue;
    made.push_back(std::move(one));
  }
  PatchFiles patches;
  if (Error error = openPatches(job.patchFiles, patches)) return error;
  UniqueFd bundles;
  if (Error error = openFolder(job.out, kBundlesFolder, joined(job.outdir, kBundlesFolder), true, bundles)) {
    return error;
  }
  const std::string side = ".making-" + std::to_string(getpid()) + "-";
  std::atomic<size_t> next{0};
  auto work = [&](size_t) {
    for (size_t i; (i = next.fetch_add(1)) < made.size();) {
      Made& one = made[i];
      one.record.from = one.from;
      const std::string patchPath = joined(job.outdir, bundlePath(side + std::to_string(i) + ".patch"));
      std::vector<BundlePart> parts;
      one.error = partsFor(job, manifest, i == 0 ? nullptr : &one.old, one.root, patches, patchPath, parts);
      if (!one.error) one.error = putBundle(job, bundles.get(), side + std::to_string(i), parts, one.record);
      unlink(patchPath.c_str());
      if (one.error) next = made.size();
    }
  };
  // One bundle, or one job, is made on this thread.
  const size_t threads = std::min<size_t>(job.jobs, made.size());
  if (threads <= 1) {
    work(0);
  } else {
    Workers workers(threads, work);
    if (workers.size() == 0) work(0);
  }
  for (Made& one : made) {
    if (one.error) return one.error;
  }
  for (Made& one : made) manifest.bundles.push_back(std::move(one.record));
  return {};
}

}  // namespace drevix
