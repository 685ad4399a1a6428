// The index of a patch file's entry headers, held in memory: each entry's
// number, offset, 88 header bytes with their decoded fields, and key. Every
// reader of headers that keeps them, the applier's lookup over many old files
// and the writing side (list, verify, add, merge, remove, the tree planner),
// holds this one index, made by the one walk of format/entry_walk.h.
//
// The walk is taken two ways, as the two sides always have:
//  - readPatchIndex goes to the end of the file whatever the count says, and
//    notes each fault in words (the writing side reports and refuses them);
//  - scanPatchIndex stops where the applier's scan stops (scanGoesOn) and
//    tells only how it stopped, since DrevixApply reports damage as one
//    status and never reads what lies behind.
// The lookup rule (format/lookup_rule.h) is applied over either: by the
// applier entry by entry in file order, by the writing side over keysOf.
//
// Memory grows with the number of headers, so with the file's size.
#ifndef DREVIX_FORMAT_ENTRY_INDEX_H_
#define DREVIX_FORMAT_ENTRY_INDEX_H_

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "drevix/errors.h"
#include "format/codec_descriptor.h"
#include "format/entry_key.h"
#include "format/entry_walk.h"
#include "format/format.h"

namespace drevix {

// One entry as the walk found it, read.
struct IndexedEntry : WalkedEntry {
  EntryHeader header;          // the sign-magnitude readings of `raw`
  bool payloadInFile = false;  // the whole payload lies within the file (readPatchIndex only)
  // A coded entry's codec descriptor, the first bytes of its payload, when
  // read (readPatchIndex, for a payload in the file that holds one whole).
  std::array<uint8_t, kCodecDescriptorSize> descriptor{};
  bool descriptorRead = false;

  EntryKey key() const { return keyOf(header); }
};

// The entry whose header is `raw` as it stands, numbered `number`, at
// `offset` of a file that holds its payload whole: how the writing side
// shows an entry it adds.
// `descriptor`, when given, is a coded entry's descriptor.
IndexedEntry placedEntry(uint64_t number, uint64_t offset, const std::array<uint8_t, kEntryHeaderSize>& raw,
                         const uint8_t* descriptor = nullptr);

// A fault in a patch file; entry 0 stands for the file as a whole.
struct PatchFault {
  uint64_t entry = 0;
  std::string text;

  friend bool operator==(const PatchFault&, const PatchFault&) = default;
};

// "entry N: text", or "file: text" for the file as a whole.
std::string describeFault(const PatchFault& fault);

struct PatchIndex {
  uint64_t fileSize = 0;    // readPatchIndex only
  uint64_t entryCount = 0;  // what the file header announces (plain reading)
  std::vector<IndexedEntry> entries;
  std::vector<PatchFault> faults;  // readPatchIndex: the walk stops at the first damaged header
};

// The keys of the entries in file order, for the lookup rule.
std::vector<EntryKey> keysOf(const PatchIndex& index);

// How many of the entries the applier's scan reads: those up to where the
// file header's count ends it, of the ones indexed.
size_t scannedLength(const PatchIndex& index);

// Indexes the patch file open as `fd`, `fileSize` bytes long, to its end.
// Succeeds when it is a patch file (whatever faults the walk noted); else
// kPatchDamaged, or kPatchUnreadable when it cannot be read.
Error readPatchIndex(int fd, uint64_t fileSize, PatchIndex& index);

// How the applier's scan ended.
enum class ScanEnd {
  kEnd,      // where the count says, at the end of the file, or a header cut short
  kDamaged,  // wrong magic, or a header that would start at 2^63 or beyond
};

// Indexes the entries of the patch file open as `fd` that the applier's scan
// reads, in the order it reads them (the first whatever the count says), as
// nextEntry would one at a time: a read that fails ends the scan as the end
// of the file does. Reads at offsets, a block at a time, so the headers of
// many small entries cost few reads. Faults are not noted, payloads not
// placed: `fileSize` and each `payloadInFile` stay 0.
ScanEnd scanPatchIndex(int fd, PatchIndex& index);

}  // namespace drevix

#endif  // DREVIX_FORMAT_ENTRY_INDEX_H_
