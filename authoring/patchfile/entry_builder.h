// Building patch entries from files: read the old and the new file, name them
// by digest and size, compute the delta and lay the entry down in memory.
#ifndef DREVIX_AUTHORING_PATCHFILE_ENTRY_BUILDER_H_
#define DREVIX_AUTHORING_PATCHFILE_ENTRY_BUILDER_H_

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "authoring/delta/compute_delta.h"
#include "authoring/patchfile/codec_choice.h"
#include "authoring/patchfile/entry_cache.h"
#include "authoring/patchfile/entry_spill.h"
#include "authoring/patchfile/file_content.h"
#include "common/file_stamp.h"
#include "digest/md5.h"
#include "format/entry_key.h"

namespace drevix {

// New files from this size on are not held in memory: each build reads the
// file again, in pieces when the pair is close enough for a streamed delta.
inline constexpr uint64_t kStreamedNewSize = uint64_t{48} << 20;

// The new file every entry of one run leads to.
struct NewFile {
  std::string path;
  std::vector<uint8_t> content;  // empty when the file is streamed
  uint64_t size = 0;
  FileStamp stamp;  // of the file read
  Digest digest;
  // The stamp a streamed file kept all through its digest (all zero when
  // it moved): a later reading that finds it may take `digest`.
  FileStamp digestedAs;
  bool digested = true;  // false: not digested yet
  uint64_t newTime = 0;  // its modification time in whole seconds, as newTime
};

// A file's digest from an earlier reading of it, and the stamp the file kept
// all through that reading (all zero: none). A build that reads the file
// and finds it with that same stamp before and after takes the digest rather
// than make it again: a write to the file moves its stamp.
struct KnownDigest {
  Digest digest;
  FileStamp stamp;

  // Whether the digest holds for a reading that kept `read` all through.
  bool holdsFor(const FileStamp& read) const { return stamp != FileStamp{} && read == stamp; }
};

// Reads the new file, keeping its content unless it is `streamedFrom` bytes
// or more. Refuses an empty one: the applier never puts empty content in
// place. newTime is the modification time of the file read. With `known`,
// a kept content whose reading holds it is not digested again. Without
// `digestNow`, the file is left undigested (`digested` false) for the caller
// to digest beside something else: the kept content, or else the file (see
// digestNewFile). Fails with kNewUnreadable for a file that cannot be read
// or is empty, kInvalidArgument for one too large for an entry, kNoMemory.
Error loadNewFile(const std::string& path, NewFile& newFile, uint64_t streamedFrom = kStreamedNewSize,
                  const KnownDigest* known = nullptr, bool digestNow = true);

// Digests a new file loadNewFile left undigested and did not keep, side by
// side with `other` (open and checked, digested whole as for
// digestOpenFilesBeside) when given. Refuses a file that is no longer the
// one loaded (kChanged).
Error digestNewFile(NewFile& newFile, FileToDigest* other = nullptr);

// The entry turning `oldContent` into the new file, appended to `entry`.
// Refuses an empty old content (kOldUnreadable) and one equal to the new
// content (kRefused); messages name the old content `oldName`. Memory that
// runs out is kNoMemory. Reports the matcher's phases, then "compressing".
// `oldDigest`, when given, is the digest of `oldContent`. The streams are
// in the codecs `codecs` allows (codec_choice.h); builds for coded entries
// neither take from nor leave in the cache, which holds the first kind.
Error buildEntry(const std::string& oldName, const std::vector<uint8_t>& oldContent, const NewFile& newFile,
                 const ProgressFn& progress, std::vector<uint8_t>& entry, const Digest* oldDigest = nullptr,
                 const CodecChoice& codecs = {});

// The same, reading the old content from `oldPath`. A streamed new file
// makes a streamed delta first; only if the pair is not close enough are
// both files read whole. With `knownOld`, an old content whose reading
// holds it is not digested again. A file that changed while it was read is
// kChanged.
Error buildEntryFromFile(const std::string& oldPath, const NewFile& newFile, const ProgressFn& progress,
                         std::vector<uint8_t>& entry, const KnownDigest* knownOld = nullptr,
                         const CodecChoice& codecs = {});

struct BuildResult {
  // None when `entry` was built and stored. A build that ran out of memory
  // so far that no message could be made is kNoMemory with an empty detail.
  Error error;
  SpilledEntry entry;
  bool fromCache = false;  // `entry` was taken from the cache, not built
  Error cacheError;  // why the entry built could not be left in the cache
};

// Finished entries that builds take instead of building them and leave for
// later runs: the cache, and what each build is expected to make, one key
// per build in order. No cache, no keys: every entry is built.
struct BuildCache {
  const EntryCache* cache = nullptr;
  std::vector<EntryKey> keys;
};

// Progress of one of several builds: which one, then as ProgressFn.
using BuildProgressFn = std::function<void(size_t build, const char* phase, double fraction)>;

// One entry per old file, built `jobs` at a time on worker threads and
// stored in `spill` as each is done; the results come in the order of
// `oldPaths` whatever the order of completion. `progress` may be called
// from several threads at once. `knownOlds`, when not empty, holds what an
// earlier reading learnt of each old file, in the order of `oldPaths`.
std::vector<BuildResult> buildEntries(const std::vector<std::string>& oldPaths, const NewFile& newFile, unsigned jobs,
                                      EntrySpill& spill, const BuildProgressFn& progress, const BuildCache& cache = {},
                                      const std::vector<KnownDigest>& knownOlds = {}, const CodecChoice& codecs = {});

// One old file and the new file its entry leads to.
struct BuildPair {
  std::string oldPath;
  std::string newPath;
  uint64_t weight = 0;  // how long it may take to build (the two sizes); larger ones start first
  KnownDigest knownOld{}, knownNew{};  // from the scan of the folders, if any
};

// One entry per pair, `jobs` at a time, stored in `spill`, results in the
// order of `pairs`. Each build reads its own two files, so memory follows
// the builds running at once, not the number of pairs. With a cache, a
// build whose entry is there reads the new file's status alone (for its
// time), and the old file to check the entry by.
std::vector<BuildResult> buildEntryPairs(const std::vector<BuildPair>& pairs, unsigned jobs, EntrySpill& spill,
                                         const BuildProgressFn& progress, const BuildCache& cache = {},
                                         const CodecChoice& codecs = {});

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_ENTRY_BUILDER_H_
