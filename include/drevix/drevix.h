// libdrevix: applying, checking and making Drevix patch files.
//
// A patch file holds any number of entries; each turns one exact old file,
// named by the MD5 digest and length of its content, into one exact new
// file. An updater looks up the entry made for a file it has and applies
// it; a release tool makes entries and appends them to a patch file.
//
// Conventions, for every function here:
// - It returns an Error (drevix/errors.h): ok() on success, else a code to
//   branch on and a detail naming the file concerned. It never throws, never
//   prints, never ends the process, and reads no environment variable.
// - It keeps no state between calls and none that is shared: calls on
//   different files may run on any number of threads at once. Calls that
//   edit the same patch file take turns through a lock on that file, with
//   each other and with DrevixTool.
// - Nothing read from a patch file is trusted: every size, offset and count
//   in it is checked before it is used.
// - Paths may be of any length; a symbolic link at the last name of a file
//   that is written is followed, and the link stays.
//
// Link with `pkg-config --cflags --libs drevix`, or in CMake with
// find_package(Drevix) and the target Drevix::drevix. libdrevix.so.1
// exports these functions (and the C API of drevix/drevix_c.h) under the
// version node DREVIX_1, and no other name.
#ifndef DREVIX_DREVIX_H_
#define DREVIX_DREVIX_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "drevix/errors.h"

namespace drevix {

// The library's version, "MAJOR.MINOR.PATCH".
DREVIX_API const char* versionString();

// ---- Looking up and applying

// What a patch file holds for an old file.
enum class MatchKind {
  kNoEntry,   // no entry is made for its content, nor does any make it
  kFound,     // an entry is made for its content (the first in the file wins)
  kUpToDate,  // no entry is made for it, but an entry makes its content
};

// What tells a file apart from itself changed: its identity, size and times
// (nanoseconds). All zero when not known.
struct FileStamp {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modified = 0;
  int64_t changed = 0;  // the status change time, which every write moves

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct EntryMatch {
  MatchKind kind = MatchKind::kNoEntry;
  uint64_t entryNumber = 0;  // 1-based; for kFound the entry to apply, for kUpToDate one making the content
  uint64_t entryOffset = 0;  // the file offset of that entry's header
  FileStamp oldStamp;        // the old file as it was digested, when it did not change meanwhile
};

// Digests the old file and walks the patch file's entry headers, reading no
// payload. A patch file that cannot be opened holds no entry (kNoEntry, ok).
// Errors: kOldUnreadable, kPatchDamaged (a header's magic is wrong before
// any entry matched). Writes nothing.
DREVIX_API Error findEntry(const std::string& oldPath, const std::string& patchPath, EntryMatch& match);

// The entry headers of one patch file, read once, for finding the entries
// of many old files in it (the files of a release tree, say): find answers
// exactly as findEntry would for the patch file as it was when opened,
// without walking it again. Its memory grows with the number of entries
// (some 80 bytes each). find may be called from several threads at once.
class DREVIX_API EntryFinder {
 public:
  EntryFinder();
  ~EntryFinder();
  EntryFinder(EntryFinder&&) noexcept;
  EntryFinder& operator=(EntryFinder&&) noexcept;

  // Reads the headers, no payload. A patch file that cannot be opened holds
  // no entry. Errors: kNoMemory.
  static Error open(const std::string& patchPath, EntryFinder& finder);
  // Digests the old file and answers from the headers read. Errors: those
  // of findEntry.
  Error find(const std::string& oldPath, EntryMatch& match) const;

 private:
  struct Headers;
  std::unique_ptr<Headers> headers_;
};

// What applying did.
enum class ApplyOutcome {
  kApplied,   // newPath holds the entry's new content
  kUpToDate,  // the old file already had the new content; nothing was written
  kNoEntry,   // (applyPatch only) the patch file has no entry for the old file
};

// Told how far an application has come: bytes of the new content rebuilt
// so far, of `total`. Called on the thread that applies, every few hundred
// KiB.
using ApplyProgress = std::function<void(uint64_t done, uint64_t total)>;

// Applies the entry `match` found (kind kFound) to the old file and puts the
// result at newPath, which may be oldPath itself. The new content is rebuilt
// in bounded memory, whatever the sizes: the old file is read through a few
// windows, and the new content is digested and written to a temporary file
// as it is rebuilt (in /tmp, or beside newPath when /tmp is another file
// system and the content is large or does not fit there). It is checked
// against the entry's new digest, synced, and renamed over newPath with the
// old file's owner, group and mode and the entry's time; so newPath is never
// touched unless the whole checked content is ready, and holds the old file
// or the new one after a crash. The old file is digested again only when it
// no longer has the stamp findEntry saw. Uses a second thread for the
// digest and the writes. Errors: kOldUnreadable, kPatchUnreadable,
// kPatchDamaged, kEntryMismatch (the old file is not the entry's, or
// changed while it was read), kNoMemoryForOld and kNoMemory (also for
// sizes beyond this machine's memory and swap), kCannotWrite.
DREVIX_API Error applyEntry(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                            const EntryMatch& match, ApplyOutcome& outcome, const ApplyProgress& progress = nullptr);

// How applyEntry puts the new file in place.
struct ApplyOptions {
  ApplyProgress progress;  // as above; may be empty
  // False for a caller that syncs the new file's file system as a whole
  // (syncfs) before it relies on the file, as an updater staging a tree
  // of files does: the new file is then renamed into place without a sync
  // of its own or of its folder, and until that caller's sync a crash may
  // leave newPath missing or empty. Everything else stays as above.
  bool syncEach = true;
};

// applyEntry, as `options` say.
DREVIX_API Error applyEntry(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                            const EntryMatch& match, ApplyOutcome& outcome, const ApplyOptions& options);

// What findEntry and then applyEntry tell of one old file.
struct PatchResult {
  Error lookup;     // findEntry's error: when set, nothing else was done
  EntryMatch match; // findEntry's answer
  Error apply;      // applyEntry's error, when an entry was found
  ApplyOutcome outcome = ApplyOutcome::kNoEntry;  // applyEntry's, when it succeeded
};

// findEntry, then applyEntry when an entry is found, with the same answers
// and effects, in one call that overlaps them where that pays: for an old
// file of 4 MiB or more that only one entry can be made for (by its
// size), that entry is rebuilt while the old file is digested on another
// thread, which hashes the old and new content side by side, and put in
// place only once the lookup has found it for that very, unchanged file;
// what was rebuilt is thrown away otherwise, and the entry found applied
// after. Returns result.lookup if set, else result.apply.
DREVIX_API Error findAndApplyEntry(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                                   PatchResult& result, const ApplyOptions& options = {});

// findEntry, then applyEntry when an entry is found (findAndApplyEntry).
DREVIX_API Error applyPatch(const std::string& oldPath, const std::string& newPath, const std::string& patchPath,
                            ApplyOutcome& outcome);

// ---- Checking

struct VerifyReport {
  uint64_t entries = 0;  // entries found and checked
  uint64_t rebuilt = 0;  // entries rebuilt from an old file and found exact
  // One line per fault: "file: ...", "entry N: ..." or "OLD: ..." for an old
  // file that no entry is made for. Empty when the patch file is sound.
  std::vector<std::string> faults;
};

// Checks the whole patch file: its header, every entry's header, streams and
// tuples, more strictly than applying does (what passes here applies). With
// oldPaths, also rebuilds in memory the entry each old file would take and
// compares it with the entry's new digest. Faults are findings, not errors:
// the Error says only whether the check could run (kPatchUnreadable,
// kPatchDamaged when it is no patch file at all, kOldUnreadable, kNoMemory).
DREVIX_API Error verifyPatchFile(const std::string& patchPath, const std::vector<std::string>& oldPaths,
                                 VerifyReport& report);

// ---- Making entries

// Makes the entry that turns the old file into the new one: the 88-byte
// header and the three bzip2 streams, ready to append. The entry's time is
// the new file's modification time. Errors: kOldUnreadable (also an empty
// file), kNewUnreadable (also an empty file), kRefused (equal contents),
// kChanged (a file changed while it was read), kNoMemory.
DREVIX_API Error makeEntry(const std::string& oldPath, const std::string& newPath, std::vector<uint8_t>& entry);

// The same from contents in memory; newTime is the entry's time in seconds
// since 1970. Errors: kInvalidArgument (an empty content), kRefused (equal
// contents), kNoMemory.
DREVIX_API Error makeEntry(std::span<const uint8_t> oldContent, std::span<const uint8_t> newContent, int64_t newTime,
                           std::vector<uint8_t>& entry);

// Appends whole entries, as makeEntry makes them, to the patch file in the
// order given, creating it when missing. An entry whose old content already
// has an entry in the file (here or earlier in `entries`) is refused, and
// then nothing is written. The file is rewritten beside itself and renamed
// over, under its lock, so a failure leaves it as it was. Errors:
// kPatchUnreadable, kPatchDamaged (the file, or an entry given), kRefused,
// kCannotWrite, kNoMemory.
DREVIX_API Error appendEntries(const std::string& patchPath, const std::vector<std::vector<uint8_t>>& entries);

}  // namespace drevix

#endif  // DREVIX_DREVIX_H_
