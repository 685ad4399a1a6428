/*
 * Names the places in a release folder and fills them with objects, patches and the manifest with
 * its signature. Files are written under a side name through ReplaceFile and take their real name
 * last, after their bytes have been written and, for copies, checked against a digest. The
 * functions work relative to open folder descriptors; `outdir` only words the messages. None of
 * the writers takes the lock, so a publisher calls lockReleaseFolder first and keeps the
 * descriptor while it writes.
 */
#include "release/release_layout.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "common/copy_file.h"
#include "common/error.h"
#include "common/lock_wait.h"
#include "common/name_text.h"
#include "common/replace_file.h"

namespace drevix {
namespace {

// `name` in the release folder, for messages.
std::string inFolder(const std::string& outdir, const char* name) {
  return outdir.empty() || outdir.back() == '/' ? outdir + name : outdir + "/" + name;
}

// For "manifest" and attempt 2 this gives ".manifest.part2", in the same folder as the target.
// `name` is captured by value, so the namer may outlive the argument.
SideNamer besideNamer(const std::string& name) {
  return [name](int attempt) { return "." + name + ".part" + std::to_string(attempt); };
}

// Copies the regular file at `source` into the side file, checking that it
// holds what `size` and `digest` say.
Error copyChecked(const std::string& source, int openFlags, ReplaceFile& target, uint64_t size, const Sha256& digest) {
  // O_NONBLOCK keeps the open from hanging on a FIFO. `openFlags` lets the caller add O_NOFOLLOW.
  UniqueFd fd(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | openFlags));
  if (!fd) return errnoError(ErrorCode::kNewUnreadable, "cannot read", source);
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  CopyRequest request;
  request.from = fd.get();
  request.to = target.fd();
  request.unreadable = ErrorCode::kNewUnreadable;
  request.readAction = "cannot read " + source;
  request.writeAction = "cannot write " + target.shown();
  // The hash is fed from the very bytes being copied, so the source is read once and the digest is
  // that of the copy.
  request.watch = [&state](const uint8_t* data, size_t size) { crypto_hash_sha256_update(&state, data, size); };
  uint64_t copied = 0;
  if (Error error = copyBytes(request, &copied)) return error;
  Sha256 copiedDigest;
  crypto_hash_sha256_final(&state, copiedDigest.data());
  // `size` and `digest` were taken earlier, so a mismatch means the source is no longer what was
  // recorded. The error keeps putCopy from giving the side file its real name.
  if (copied != size || copiedDigest != digest) return {ErrorCode::kChanged, source + " changed while it was read"};
  return {};
}

Error putCopy(int dir, const std::string& name, const std::string& shown, const std::string& source, int openFlags,
              uint64_t size, const Sha256& digest) {
  ReplaceFile file(dir, name, shown);
  Error error = file.create(besideNamer(name), O_WRONLY | O_CLOEXEC, 0644);
  if (!error) error = copyChecked(source, openFlags, file, size, digest);
  if (!error) error = file.replace();
  return error;
}

}  // namespace

std::string patchPath(const std::string& name) { return std::string(kPatchesFolder) + "/" + name; }

std::string bundlePath(const std::string& name) { return std::string(kBundlesFolder) + "/" + name; }

// The first kFanDigits hex digits name a subfolder and the rest the file, so the two joined give
// the whole digest again.
ObjectPlace objectPlace(const Sha256& digest) {
  std::string hex = sha256Hex(digest);
  return {hex.substr(0, kFanDigits), hex.substr(kFanDigits)};
}

std::string objectPath(const Sha256& digest) {
  ObjectPlace place = objectPlace(digest);
  return std::string(kObjectsFolder) + "/" + place.fan + "/" + place.name;
}

// Same subfolder and name as objectPath under another top folder, so the digest alone finds both
// forms.
std::string compressedPath(const Sha256& digest) {
  ObjectPlace place = objectPlace(digest);
  return std::string(kCompressedFolder) + "/" + place.fan + "/" + place.name;
}

Error openFolder(int at, const std::string& name, const std::string& shown, bool create, UniqueFd& folder) {
  // A folder that already exists is fine. If the name belongs to something else, mkdirat also says
  // EEXIST, and O_DIRECTORY makes the open below fail.
  if (create && mkdirat(at, name.c_str(), 0755) != 0 && errno != EEXIST) {
    return errnoError(ErrorCode::kCannotWrite, "cannot make the folder", shown);
  }
  folder = UniqueFd(openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder)
    return errnoError(create ? ErrorCode::kCannotWrite : ErrorCode::kInvalidArgument, "cannot open the folder", shown);
  return {};
}

Error lockReleaseFolder(int out, const std::string& outdir, std::chrono::milliseconds wait, UniqueFd& lock) {
  const std::string shown = quotedName(inFolder(outdir, kLockName));
  // Read and write where the user may (an exclusive lock over NFS needs
  // it), else read only, for a lock file another publisher made.
  const int flags = O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  UniqueFd fd(openat(out, kLockName, O_RDWR | flags, 0644));
  // Only a refusal of permission is tried again read only; other failures are reported as they
  // are.
  if (!fd && errno == EACCES) fd = UniqueFd(openat(out, kLockName, O_RDONLY | flags, 0644));
  if (!fd) return errnoError(ErrorCode::kCannotWrite, "cannot open the lock", shown);
  struct stat status;
  if (fstat(fd.get(), &status) != 0) return errnoError(ErrorCode::kCannotWrite, "cannot open the lock", shown);
  // O_NOFOLLOW rules out a link as the last component, and this test rules out devices and FIFOs.
  if (!S_ISREG(status.st_mode)) return {ErrorCode::kCannotWrite, shown + " is not a regular file"};
  Error error = lockBefore(fd.get(), std::chrono::steady_clock::now() + wait, std::chrono::milliseconds(50), shown);
  // Only the busy case gets this wording. The wait is cut to whole seconds, so 1500 ms is told as
  // "1 s".
  if (error.code() == ErrorCode::kBusy) {
    return {ErrorCode::kBusy, "another release is being made in " + quotedName(outdir) + " (it holds " + shown +
                                  "); gave up waiting after " +
                                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) +
                                  " s"};
  }
  if (error) return error;
  // Handed over only once the lock is held; on every earlier return `fd` closes and `lock` stays
  // as it was. Closing the descriptor gives the lock up.
  lock = std::move(fd);
  return {};
}

Error putSignedManifest(int out, const std::string& outdir, const std::string& name, std::string_view text,
                        const std::optional<std::string>& signature) {
  const std::string signatureName = name + kSignatureSuffix;
  const std::string shownSignature = inFolder(outdir, signatureName.c_str());
  ReplaceFile manifestFile(out, name, inFolder(outdir, name.c_str()));
  ReplaceFile signatureFile(out, signatureName, shownSignature);
  // The new text is written and flushed under its side name before the signature is touched, so
  // running out of space here leaves the old pair in place.
  Error error = manifestFile.create(besideNamer(name), O_WRONLY | O_CLOEXEC, 0644);
  if (!error) error = manifestFile.write(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  if (!error) error = manifestFile.flush();
  // Without a signature an old signature file is removed, as it would not belong to the new text;
  // having none is no error. After an earlier error neither branch acts, because `!error` is
  // tested before unlinkat.
  if (!error && signature) {
    error = signatureFile.create(besideNamer(signatureName), O_WRONLY | O_CLOEXEC, 0644);
    if (!error) error = signatureFile.write(reinterpret_cast<const uint8_t*>(signature->data()), signature->size());
    if (!error) error = signatureFile.flush();
    // The folder is synced once, after the second rename, for both.
    if (!error) error = signatureFile.replace(nullptr, false);
  } else if (!error && unlinkat(out, signatureName.c_str(), 0) != 0 && errno != ENOENT) {
    return errnoError(ErrorCode::kCannotWrite, "cannot remove", shownSignature);
  }
  // The manifest takes its name last, and this call's folder sync covers the signature's rename
  // too.
  if (!error) error = manifestFile.replace();
  return error;
}

// Replaces whatever `name` held without looking at it, and holds the bytes to no digest, unlike
// putCopy.
Error putFile(int dir, const std::string& name, const std::string& shown, std::string_view bytes) {
  ReplaceFile file(dir, name, shown);
  Error error = file.create(besideNamer(name), O_WRONLY | O_CLOEXEC, 0644);
  if (!error) error = file.write(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  if (!error) error = file.replace();
  return error;
}

namespace {

// Whether the regular file `name` in `dir` has that SHA-256.
bool holds(int dir, const std::string& name, const std::string& shown, const Sha256& digest) {
  // A symbolic link fails to open here and so counts as not holding the content, as does a file
  // that cannot be read.
  UniqueFd fd(openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  Sha256 found;
  uint64_t size = 0;
  return fd && !sha256OfFile(fd.get(), shown, found, size) && found == digest;
}

}  // namespace

Error addObjects(int out, const std::string& outdir, const std::string& newRoot,
                 const std::vector<ManifestEntry>& entries, ObjectCounts& counts) {
  UniqueFd objects;
  Error error = openFolder(out, kObjectsFolder, outdir + "/" + kObjectsFolder, true, objects);
  if (error) return error;
  // Digests already handled in this call: of two files with the same content the first is stored,
  // and the second is skipped and counted nowhere.
  std::set<Sha256> done;
  for (const ManifestEntry& entry : entries) {
    if (entry.type != EntryType::kFile || !done.insert(entry.sha256).second) continue;
    ObjectPlace place = objectPlace(entry.sha256);
    std::string shown = outdir + "/" + objectPath(entry.sha256);
    UniqueFd fan;
    error = openFolder(objects.get(), place.fan, outdir + "/" + kObjectsFolder + "/" + place.fan, true, fan);
    if (error) return error;
    struct stat status;
    // Links are not followed, so one standing in an object's place is seen as a link and refused
    // below. Type and size are compared first, and only a file that passes both is hashed.
    if (fstatat(fan.get(), place.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
      // A damaged object would fail every client that fetches it, while
      // the release told its publisher all was well: its bytes are read.
      if (!S_ISREG(status.st_mode) || static_cast<uint64_t>(status.st_size) != entry.size ||
          !holds(fan.get(), place.name, shown, entry.sha256)) {
        return {ErrorCode::kRefused, shown + " is there but is not that content; objects are never changed"};
      }
      ++counts.present;
      continue;
    }
    // The entry was recorded as a regular file, so a link now in its place is not followed.
    // Content that no longer matches the entry ends in kChanged.
    error = putCopy(fan.get(), place.name, shown, newRoot + "/" + entry.path, O_NOFOLLOW, entry.size, entry.sha256);
    if (error) return error;
    // The counts are added to, not reset. After an error the objects already stored stay, and a
    // later run counts them as present.
    ++counts.added;
  }
  return {};
}

Error putPatch(int out, const std::string& outdir, const std::string& source, const PatchRecord& record) {
  UniqueFd patches;
  Error error = openFolder(out, kPatchesFolder, outdir + "/" + kPatchesFolder, true, patches);
  if (error) return error;
  // No extra open flags, so `source` may be a symbolic link. A patch of this name is replaced
  // without being compared, where addObjects leaves an existing object alone.
  return putCopy(patches.get(), record.name, outdir + "/" + patchPath(record.name), source, 0, record.size,
                 record.sha256);
}

}  // namespace drevix
