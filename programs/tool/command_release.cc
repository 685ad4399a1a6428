// release: a folder that a plain file server can serve, with a manifest of
// the new release, signed when a key is given.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <atomic>
#include <set>

#include "authoring/tree/release_tree.h"
#include "programs/tool/command_util.h"
#include "programs/tool/commands.h"
#include "programs/tool/password_input.h"
#include "programs/tool/progress_line.h"
#include "programs/tool/release_bundles.h"
#include "common/name_text.h"
#include "common/regular_file.h"
#include "common/utc_time.h"
#include "release/compressed_objects.h"
#include "release/folder_marker.h"
#include "release/folder_scan.h"
#include "release/manifest.h"
#include "release/minisign.h"
#include "release/release_layout.h"

namespace drevix {
namespace {

// Builds or renews a release folder from a new tree and patch files. The options are parsed into
// one Manifest, which the reading steps then fill with patch records and the tree's entries before
// the output folder is touched. writeRelease works under that folder's lock: it checks the
// manifests in place, adds bundles, objects, patch files and compressed objects, and puts the new
// manifests last, so that what they name is there before them. Operand 0 is the output folder,
// operand 1 the new tree, and the rest are patch files. A null key pointer stands for an unsigned
// release.
constexpr uint64_t kMaxExpiryDays = 100000;

// The pointer leads into the options' own map, so it lasts no longer than they do. Null means the
// option was not given, which differs from one given with an empty value.
const std::string* value(const CommandOptions& options, const char* name) {
  auto it = options.values.find(name);
  return it == options.values.end() ? nullptr : &it->second;
}

// A usage error in the release's options.
Error usage(std::string cause) { return {ErrorCode::kInvalidArgument, std::move(cause)}; }

// Digits alone are days from `now`; other text, the empty one included, goes to parseUtcTime. "30"
// gives now + 30 * 86400, which is now + 2592000 seconds.
Error parseExpiry(const std::string& text, int64_t now, std::optional<int64_t>& expires) {
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
    uint64_t days = parseCount(text, kMaxExpiryDays);
    // parseCount answers 0 both for "0" and for a number above the limit, so "100001" is refused
    // here too.
    if (days == 0)
      return usage("--expires needs a number of days from 1 to " + std::to_string(kMaxExpiryDays) + ", not '" +
                   text + "'");
    // The most that can be added is 100000 * 86400 = 8640000000 seconds, which needs the 64-bit
    // product.
    expires = now + static_cast<int64_t>(days) * 86400;
    return {};
  }
  // A time already past is accepted here; runRelease warns of it once the release is written.
  expires = parseUtcTime(text);
  if (!expires) {
    return usage("--expires needs a time as YYYY-MM-DDTHH:MM:SSZ (UTC) or a number of days, not '" + text + "'");
  }
  return {};
}

// Reads the header's fields from the options.
Error readHeaderOptions(const CommandOptions& options, Manifest& manifest) {
  const char* required[] = {"--product", "--name", "--seq"};
  for (const char* name : required) {
    if (!value(options, name)) return usage(std::string("release needs ") + name);
  }
  manifest.product = *value(options, "--product");
  manifest.release = *value(options, "--name");
  // The limit counts bytes, not characters, so a name outside ASCII reaches it sooner.
  for (const std::string* word : {&manifest.product, &manifest.release}) {
    if (word->empty() || word->size() > kMaxReleaseWord) {
      return usage("--product and --name need from 1 to " + std::to_string(kMaxReleaseWord) + " bytes");
    }
  }
  // 0 is parseCount's sign of refusal, so sequence numbers start at 1. The first release put into
  // a folder may have any number from there up.
  manifest.sequence = parseCount(*value(options, "--seq"), UINT64_MAX);
  if (manifest.sequence == 0) {
    return usage("--seq needs a number from 1 to " + std::to_string(UINT64_MAX) + ", not '" +
                 *value(options, "--seq") + "'");
  }
  if (value(options, "--password-file") && !value(options, "--sign")) return usage("--password-file needs --sign");
  // Without the option `expires` stays unset, which the report shows as "never", or as null in
  // JSON.
  if (const std::string* text = value(options, "--expires"))
    return parseExpiry(*text, std::time(nullptr), manifest.expires);
  return {};
}

// Call this only when --sign was given, since its value is dereferenced without a test.
CommandOutcome readKey(const CommandOptions& options, MinisignSecretKey& key) {
  const std::string& path = *value(options, "--sign");
  std::string text;
  Error error = readWholeFile(path, kMaxKeyFileBytes, "secret key", text, ErrorCode::kReleaseDamaged);
  if (error) return failed(error);
  Password password;
  // A password is asked for only when the key is encrypted, so a run with a plain key never stops
  // at a prompt. With --password-file there is no prompt either.
  if (secretKeyIsEncrypted(text)) {
    const std::string* file = value(options, "--password-file");
    Error failure = file ? password.readFile(*file) : password.prompt("Password for " + path + ": ");
    if (failure) return failed(failure);
  }
  // For a key that is not encrypted, the password passed on is the one just constructed, with
  // nothing read into it.
  error = readSecretKey(text, password.view(), key);
  if (error) return failed(error.code(), path + " is refused: " + error.detail());
  return {};
}

// Adds one record for each path, in the order given. writeRelease relies on that order to match
// records to operands again.
CommandOutcome readPatches(const std::vector<std::string>& paths, Manifest& manifest) {
  std::set<std::string> names;
  for (const std::string& path : paths) {
    PatchRecord record;
    // Only the last part of the path is kept: "old/a.patch" becomes "a.patch". Without a slash
    // rfind gives npos, and npos + 1 wraps to 0, so the whole path is the name. "old/" leaves an
    // empty name, refused below.
    record.name = path.substr(path.rfind('/') + 1);
    if (record.name.empty() || record.name == "." || record.name == "..") {
      return usageFailure(quotedName(path) + " does not name a patch file");
    }
    // The records carry no folder, so "x/a.patch" and "y/a.patch" would claim the same name in the
    // release.
    if (!names.insert(record.name).second) {
      return failed(ErrorCode::kRefused, "two patch files are named " + quotedName(record.name));
    }
    struct stat status;
    UniqueFd fd = openRegularDescriptor(path.c_str(), status);
    if (!fd) {
      return failed(ErrorCode::kPatchUnreadable,
                    "cannot read the patch file " + quotedName(path) + ": " + std::strerror(errno));
    }
    // The hash and size come from the descriptor opened above, so they describe that file even if
    // the path is made to name another one meanwhile.
    Error error = sha256OfFile(fd.get(), path, record.sha256, record.size);
    if (error) return failed(error);
    manifest.patches.push_back(record);
  }
  return {};
}

// Fills the manifest's entries from the new tree, then refuses what a release cannot hold. It runs
// before writeRelease, which is why its messages can say that nothing was written.
CommandOutcome scanNewRelease(const std::string& newRoot, Manifest& manifest) {
  Error error = scanFolder(newRoot, manifest.entries);
  if (error) return failed(error);
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.type == EntryType::kOther) {
      return failed(
          ErrorCode::kRefused,
          quotedName(joinPath(newRoot, entry.path)) +
          " is neither a folder, a file nor a symbolic link, which is all a release holds; nothing was written");
    }
    if (isFolderMarker(entry.path)) {
      return failed(ErrorCode::kRefused, quotedName(joinPath(newRoot, entry.path)) +
                    " is the name DrevixUpdate keeps for its marker of an installed folder, which no release "
                    "holds; nothing was written");
    }
    // The length is that of the entry's path as the manifest has it, without newRoot in front.
    if (entry.path.size() > kMaxPathBytes) {
      return failed(ErrorCode::kRefused, quotedName(joinPath(newRoot, entry.path)) + " has a path longer than " +
                    std::to_string(kMaxPathBytes) + " bytes, more than a release holds; nothing was written");
    }
  }
  return {};
}

// The manifests already in OUTDIR give way only to a later release of the
// same product. Both are read: a run that died between putting the one
// and the other left manifest2 ahead of manifest.
CommandOutcome checkPrevious(int out, const std::string& outdir, const Manifest& manifest) {
  // Call this with the folder's lock held; otherwise another run could replace a manifest between
  // this check and the writing.
  for (const char* name : {kManifestName, kManifest2Name}) {
    std::string shown = joinPath(outdir, name);
    struct stat status;
    // Only a name that does not exist is skipped. As links are not followed, a dangling link
    // counts as present, and other errors are left for the read below to report.
    if (fstatat(out, name, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) continue;
    std::string text;
    Manifest previous;
    Error error = readWholeFile(shown, kMaxManifestBytes, "manifest", text, ErrorCode::kReleaseDamaged);
    if (!error) error = parseManifest(text, previous);
    // Damage gets the file's name put in front and keeps its code, from which the exit status 3
    // follows. Other errors pass on as they are.
    if (error.code() == ErrorCode::kReleaseDamaged) {
      return failed(error.code(), quotedName(shown) + " is damaged: " + error.detail() + "; nothing was written");
    }
    if (error) return failed(error);
    if (previous.product != manifest.product) {
      return failed(ErrorCode::kRefused, quotedName(shown) + " is a release of " + quotedName(previous.product) +
                                             ", not of " + quotedName(manifest.product) + "; nothing was written");
    }
    // An equal number is refused as well: with 7 in place, 6 and 7 fail and 8 goes ahead.
    if (previous.sequence >= manifest.sequence) {
      return failed(ErrorCode::kRefused, quotedName(shown) + " has sequence number " +
                                             std::to_string(previous.sequence) +
                                             "; a release replaces it only with a higher one, not " +
                                             std::to_string(manifest.sequence) + "; nothing was written");
    }
  }
  return {};
}

// What writing the release reads: every content once (to copy it, or to
// check the object already there) and the patch files.
uint64_t writtenBytes(const Manifest& manifest) {
  uint64_t total = 0;
  std::set<Sha256> contents;
  for (const ManifestEntry& entry : manifest.entries) {
    // insert tells whether the hash is new, so two files with the same 10 bytes add 10 to the
    // total, not 20.
    if (entry.type == EntryType::kFile && contents.insert(entry.sha256).second) total = addCapped(total, entry.size);
  }
  for (const PatchRecord& patch : manifest.patches) total = addCapped(total, patch.size);
  return total;
}

struct Counts {
  uint64_t files = 0, links = 0, folders = 0;
};

// Entries of type kOther need no count, as scanNewRelease has refused them.
Counts countEntries(const Manifest& manifest) {
  Counts counts;
  for (const ManifestEntry& entry : manifest.entries) {
    if (entry.type == EntryType::kFile) ++counts.files;
    if (entry.type == EntryType::kLink) ++counts.links;
    if (entry.type == EntryType::kFolder) ++counts.folders;
  }
  return counts;
}

// Gives the same facts as one JSON object or as one line of text. A null key shows as null in the
// one and as "not signed" in the other.
std::string report(const CommandOptions& options, const std::string& outdir, const Manifest& manifest,
                   const ObjectCounts& objects, const MinisignSecretKey* key) {
  Counts counts = countEntries(manifest);
  std::string expires = manifest.expires ? formatUtcTime(*manifest.expires) : "never";
  if (options.json) {
    return "{\"release\": " + jsonString(outdir) + ", \"product\": " + jsonString(manifest.product) +
           ", \"name\": " + jsonString(manifest.release) + ", \"sequence\": " + std::to_string(manifest.sequence) +
           ", \"expires\": " + (manifest.expires ? jsonString(expires) : "null") +
           ", \"files\": " + std::to_string(counts.files) + ", \"links\": " + std::to_string(counts.links) +
           ", \"folders\": " + std::to_string(counts.folders) +
           ", \"patches\": " + std::to_string(manifest.patches.size()) +
           ", \"objectsAdded\": " + std::to_string(objects.added) +
           ", \"objectsPresent\": " + std::to_string(objects.present) +
           ", \"keyId\": " + (key ? jsonString(keyIdText(key->id)) : "null") + "}\n";
  }
  return quotedName(outdir) + ": release " + quotedName(manifest.release) + " of " + quotedName(manifest.product) +
         ", sequence " + std::to_string(manifest.sequence) + ", expires " + expires + "; " +
         counted(counts.files, "file", "files") + ", " + counted(counts.links, "link", "links") + ", " +
         counted(counts.folders, "folder", "folders") + ", " +
         counted(manifest.patches.size(), "patch file", "patch files") + "; " +
         counted(objects.added, "object", "objects") + " added, " + std::to_string(objects.present) +
         " already there; " + (key ? "signed with key " + keyIdText(key->id) : std::string("not signed")) + "\n";
}

// The folders above OUTDIR that are missing, made as mkdir -p makes them;
// openFolder tells what fails.
void makeParents(const std::string& outdir) {
  // The search starts at 1 to pass over a leading slash, and the part after the last slash is not
  // made here: "/a/b/c" makes "/a" and "/a/b". Results of mkdir are ignored because a folder that
  // exists already fails too.
  for (size_t slash = outdir.find('/', 1); slash != std::string::npos; slash = outdir.find('/', slash + 1)) {
    mkdir(outdir.substr(0, slash).c_str(), 0755);
  }
}

// Needs at least two operands. The job keeps a pointer to `read`, so the counter must outlive the
// job.
BundleJob bundleJob(const CommandOptions& options, int out, std::atomic<uint64_t>& read) {
  BundleJob job;
  job.outdir = options.operands[0];
  job.out = out;
  job.newRoot = options.operands[1];
  auto from = options.lists.find("--from");
  if (from != options.lists.end()) job.oldRoots = from->second;
  job.patchFiles.assign(options.operands.begin() + 2, options.operands.end());
  // 0 means that no number of jobs was given.
  job.jobs = options.jobs ? options.jobs : defaultJobs();
  job.read = &read;
  return job;
}

// The steps depend on their order: the lock comes before the check, the check before anything is
// added, and the manifests after all they name.
CommandOutcome writeRelease(const CommandOptions& options, Manifest& manifest, const MinisignSecretKey* key,
                            ObjectCounts& objects, std::atomic<uint64_t>& read) {
  const std::string& outdir = options.operands[0];
  makeParents(outdir);
  UniqueFd out;
  Error error = openFolder(AT_FDCWD, outdir, quotedName(outdir), true, out);
  if (error) return failed(error);
  // Held to the end: the sequence checked is the one replaced, and the
  // manifest and signature of two runs never mix.
  UniqueFd lock;
  error = lockReleaseFolder(out.get(), outdir, kReleaseLockWait, lock);
  if (error) return failed(Error{error.code(), error.detail() + "; nothing was written"});
  CommandOutcome previous = checkPrevious(out.get(), outdir, manifest);
  if (previous.status != 0) return previous;
  if (!options.noBundles) {
    error = makeBundles(bundleJob(options, out.get(), read), manifest);
    if (error) return failed(error);
  }
  // A failure here or in the steps below skips the rest, so no new manifest is put in place.
  error = addObjects(out.get(), outdir, options.operands[1], manifest.entries, objects);
  for (size_t i = 0; i < manifest.patches.size() && !error; ++i) {
    // readPatches made one record per operand, so record i belongs to operand 2 + i.
    const std::string& source = options.operands[2 + i];
    PatchRecord record = manifest.patches[i];
    error = putPatch(out.get(), outdir, source, record);
  }
  // The manifest names the index of the compressed objects, which are made from the objects.
  Manifest named = manifest;
  // The index goes into the copy, so the caller's manifest keeps its own fields for the report.
  if (!error) error = addCompressedObjects(out.get(), outdir, manifest.entries, named.compressedIndex);
  if (error) return failed(error);
  // manifest2's pair goes in place first, manifest's after it. In between,
  // a reader of manifest2 finds the new release and a deployed client
  // reading manifest still the old one, which is whole on its own; never
  // is a manifest2 older than the manifest beside it, so a client that
  // reads manifest2 first never takes an older release than one that
  // does not. Should the run die in between, the next one replaces both.
  for (unsigned format : {kManifestFormat2, kManifestFormat}) {
    // The format must be set before the text is made: the two texts are formatted and signed
    // separately, and a signature fits only its own text.
    named.format = format;
    const std::string text = formatManifest(named);
    std::optional<std::string> signature;
    if (key) signature = signMessage(*key, text, trustedComment(named), "signature of a Drevix release manifest");
    error = putSignedManifest(out.get(), outdir, format == kManifestFormat2 ? kManifest2Name : kManifestName, text,
                              signature);
    // If manifest2 cannot be put, manifest is left alone, which keeps the order described above.
    if (error) break;
  }
  if (error) return failed(error);
  return {};
}

}  // namespace

// Everything that can be refused from the options, the key or the new tree is checked before
// writeRelease touches the output folder.
CommandOutcome runRelease(const CommandOptions& options) {
  Manifest manifest;
  Error error = readHeaderOptions(options, manifest);
  if (error) return usageFailure(error.detail());
  if (!isFolder(options.operands[1])) return usageFailure(options.operands[1] + " is not a folder");
  std::unique_ptr<MinisignSecretKey> key;
  // The key is read before the tree, so a wrong password shows up before the long reading, and the
  // prompt comes before the progress line starts.
  if (value(options, "--sign")) {
    key = std::make_unique<MinisignSecretKey>();
    CommandOutcome read = readKey(options, *key);
    if (read.status != 0) return read;
  }
  // Progress is shown only to a person at a terminal, never beside JSON or with --quiet.
  ReadProgress progress(!options.quiet && !options.json && isatty(STDERR_FILENO), STDERR_FILENO);
  progress.start("reading " + quotedName(options.operands[1]), 0);
  CommandOutcome step = readPatches({options.operands.begin() + 2, options.operands.end()}, manifest);
  if (step.status == 0) step = scanNewRelease(options.operands[1], manifest);
  ObjectCounts objects;
  const std::vector<std::string>* olds = nullptr;
  if (auto from = options.lists.find("--from"); from != options.lists.end()) olds = &from->second;
  // Contradicting options are a usage error, with status 2, and are found before anything is
  // written.
  if (olds && options.noBundles) return usageFailure("--from makes a bundle, which --no-bundles leaves out");
  for (size_t i = 0; step.status == 0 && olds && i < olds->size(); ++i) {
    if (!isFolder((*olds)[i])) return usageFailure((*olds)[i] + " is not a folder");
  }
  // The bundles' compressors read each content as they take it in.
  std::atomic<uint64_t> read{0};
  if (step.status == 0) {
    // The bundles read contents again, so their bytes are added to the total for the progress
    // line; the sum is capped rather than wrapped.
    const uint64_t bundled = options.noBundles ? 0 : bundleBytes(manifest, olds ? olds->size() : 0);
    progress.start("writing " + quotedName(options.operands[0]), addCapped(writtenBytes(manifest), bundled));
    step = writeRelease(options, manifest, key.get(), objects, read);
  }
  // Stopped on success and failure alike, before the report is printed.
  progress.stop();
  if (step.status != 0) return step;
  CommandOutcome done;
  if (!options.quiet) done = printed(report(options, options.operands[0], manifest, objects, key.get()));
  // The release is in place by now, so this and the missing signature only add warnings and leave
  // the status as it is.
  if (manifest.expires && *manifest.expires < std::time(nullptr)) {
    done.failures.insert(done.failures.begin(), "warning: the release expired at " + formatUtcTime(*manifest.expires) +
                                                    " already; check refuses it");
  }
  if (!key) done.failures.push_back("warning: the release is not signed; clients will refuse it");
  return done;
}

}  // namespace drevix
