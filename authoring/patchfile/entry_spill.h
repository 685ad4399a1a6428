// Entries built and not yet written into PATCH, kept in a scratch file
// beside it rather than in memory, so that the memory a run needs follows
// the builds running at once, not the number of entries made.
#ifndef DREVIX_AUTHORING_PATCHFILE_ENTRY_SPILL_H_
#define DREVIX_AUTHORING_PATCHFILE_ENTRY_SPILL_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "format/codec_descriptor.h"
#include "format/format.h"
#include "authoring/patchfile/patch_file.h"
#include "common/unique_fd.h"
#include "drevix/errors.h"

namespace drevix {

// Where one stored entry lies, with its header at hand for the listing.
struct SpilledEntry {
  std::array<uint8_t, kEntryHeaderSize> header{};
  // The bytes behind the header, as far as a coded entry's descriptor goes.
  std::array<uint8_t, kCodecDescriptorSize> descriptor{};
  uint64_t offset = 0;
  uint64_t length = 0;  // header and payload
};

class EntrySpill {
 public:
  // Makes the file beside `patch` (see createScratchBeside).
  Error create(const std::string& patch);
  // Writes a whole entry behind those stored before; several threads may
  // store at once. A failure is told as one to write PATCH (kCannotWrite,
  // or kNoSpace): the entries are part of its new content, and the remedy
  // is the same.
  Error store(const std::vector<uint8_t>& entry, SpilledEntry& where);
  // The same for the entry of `length` bytes at `offset` of the file open
  // as `from` (named `file` in messages), copied in pieces. A failure to
  // read `from` is of kind `unreadable`.
  Error copy(int from, const std::string& file, ErrorCode unreadable, uint64_t offset, uint64_t length,
             SpilledEntry& where);
  // The entry as an edit adds it: copied from this file as PATCH is written.
  AddedEntry added(const SpilledEntry& entry) const;
  // The file, to read stored entries back from.
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::string patch_;
  std::atomic<uint64_t> end_{0};
};

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_ENTRY_SPILL_H_
