// Finished entries kept in a folder for later runs, named by what makes
// them: the old content, the new content, the new file's time and the
// version of the engine's output. A run on any machine that shares the
// folder takes an entry from it instead of building it again, and the entry
// is the one a build would make, byte for byte.
//
// The folder is shared without locks. Each file is written under a side
// name, synced and renamed into place, so a reader sees a whole file or
// none; two runs that store the same entry store the same bytes. Nothing in
// the folder is trusted: a file is used only when it is a sound patch file
// of that one entry, made for exactly what is asked, which rebuilds the new
// content from the old file; anything else is passed over and replaced.
// Names are made here from digits only and opened beneath the folder
// without following links, so no file outside it is ever read or written.
#ifndef DREVIX_AUTHORING_PATCHFILE_ENTRY_CACHE_H_
#define DREVIX_AUTHORING_PATCHFILE_ENTRY_CACHE_H_

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/patchfile/entry_spill.h"
#include "authoring/patchfile/entry_writer.h"
#include "common/unique_fd.h"

namespace drevix {

// The version of what the delta engine and the entry writer make of a pair
// of files. Bump it with any change that makes different entry bytes for
// the same files (the matcher, the cost model, the streamed delta, bzip2's
// settings, the thresholds between them): entries cached by an older
// version are then left alone rather than taken, since they are sound but
// no longer what a build makes. entry_cache_test pins the output it names.
inline constexpr unsigned kEngineOutputVersion = 1;

class EntryCache {
 public:
  // Opens the folder `dir`, making it when missing (mode 0700 less the
  // umask; its parent must exist). Fails with kCannotWrite.
  Error open(const std::string& dir);

  // The file name of the entry for `identity`.
  static std::string nameOf(const EntryIdentity& identity);

  // Copies the cached entry for `identity` into `spill` and returns true;
  // false when there is no sound one. `oldPath` holds the old content, to
  // rebuild the new one from as the check. `error` is set only when the
  // spill cannot be written, which fails the run as a build would.
  bool take(const EntryIdentity& identity, const std::string& oldPath, EntrySpill& spill, SpilledEntry& where,
            Error& error) const;

  // Stores an entry just built for `identity`. A failure (kCannotWrite)
  // leaves the folder as it was, but for a side file that a
  // signal or a crash can leave behind (a name beginning with '.').
  Error put(const EntryIdentity& identity, const std::vector<uint8_t>& entry) const;

  const std::string& path() const { return path_; }

 private:
  UniqueFd dir_;
  std::string path_;
};

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_ENTRY_CACHE_H_
