#include "authoring/patchfile/verify.h"

#include <cstring>
#include <optional>

#include "authoring/patchfile/file_content.h"
#include "authoring/patchfile/patch_file.h"
#include "common/holdable.h"
#include "common/unique_fd.h"
#include "digest/md5.h"
#include "format/codec_descriptor.h"
#include "format/entry_index.h"
#include "format/format.h"
#include "format/lookup_rule.h"
#include "format/old_windows.h"
#include "format/stream_codec.h"
#include "format/tuple_runner.h"

namespace drevix {
namespace {

// The digest ties the file to an entry and the size is compared with oldSize; the content is read
// again only when an entry is rebuilt from it.
struct OldFile {
  std::string path;
  Digest digest;
  uint64_t size = 0;
  bool matched = false;
};

// The faults of one entry, spelled with the entry's number.
class EntryFaults {
 public:
  EntryFaults(uint64_t number, std::vector<std::string>& lines) : number_(number), lines_(lines) {}
  void add(const std::string& text) {
    lines_.push_back(describeFault({number_, text}));
    ++count_;
  }
  size_t count() const { return count_; }

 private:
  uint64_t number_;
  std::vector<std::string>& lines_;
  // Counts this entry's faults alone. The list behind lines_ is shared by all entries, so its size
  // cannot tell whether this one is sound.
  size_t count_ = 0;
};

// Fields are stored lowest byte first, so the top bit of an eight-byte field sits in its byte 7.
bool topBitSet(const IndexedEntry& entry, size_t fieldOffset) { return (entry.raw[fieldOffset + 7] & 0x80) != 0; }

// Header checks; false when the streams cannot even be found.
bool checkHeader(const IndexedEntry& entry, EntryFaults& faults) {
  const struct {
    size_t offset;
    const char* name;
  } fields[] = {{kOldSizeOffset, "oldSize"},
                {kNewSizeOffset, "newSize"},
                {kControlLengthOffset, "controlLength"},
                {kDifferenceLengthOffset, "differenceLength"}};
  bool usable = entry.payloadInFile;  // the walk already named what is wrong otherwise
  for (const auto& field : fields) {
    if (topBitSet(entry, field.offset)) {
      faults.add(std::string(field.name) + " has its top bit set");
      usable = false;
    }
  }
  const EntryHeader& header = entry.header;
  if (header.oldSize == 0) faults.add("oldSize is 0; an empty old file cannot be patched");
  if (header.newSize == 0) faults.add("newSize is 0; an empty new file is never put in place");
  if (header.oldDigest == header.newDigest) faults.add("oldDigest and newDigest are the same");
  if (!usable) return false;
  // All three are below 2^63 here, so the unsigned sum cannot wrap.
  if (static_cast<uint64_t>(header.controlLength) + static_cast<uint64_t>(header.differenceLength) >
      static_cast<uint64_t>(header.payloadLength)) {
    faults.add("controlLength and differenceLength add up to more than payloadLength");
    return false;
  }
  if (!header.coded) return true;
  EntryLayout layout;
  if (static_cast<uint64_t>(header.controlLength) + static_cast<uint64_t>(header.differenceLength) +
          kCodecDescriptorSize >
      static_cast<uint64_t>(header.payloadLength)) {
    faults.add("controlLength, differenceLength and the codec descriptor add up to more than payloadLength");
    return false;
  }
  if (!entry.descriptorRead) {
    faults.add("the codec descriptor cannot be read");
    return false;
  }
  if (Error error = entryLayout(header, entry.descriptor.data(), layout)) {
    faults.add(error.detail());
    return false;
  }
  return true;
}

// The old file this entry is to be rebuilt from, if any, read through the
// applier's windows: a rebuild holds neither content whole.
struct Rebuild {
  const OldFile* old = nullptr;
  UniqueFd fd;
  std::optional<OldWindows> windows;
};

Error prepareRebuild(const IndexedEntry& entry, Rebuild& rebuild, EntryFaults& faults) {
  const EntryHeader& header = entry.header;
  const OldFile& old = *rebuild.old;
  if (static_cast<uint64_t>(header.oldSize) != old.size) {
    faults.add("oldSize is " + std::to_string(header.oldSize) + " but " + old.path + " holds " +
               std::to_string(old.size) + " bytes");
    return {};
  }
  // The new content is digested as it is rebuilt, but a size no machine
  // could hold keeps the fault it always was.
  if (!holdable(static_cast<uint64_t>(header.newSize))) {
    faults.add("newSize " + std::to_string(header.newSize) + " is more than can be held in memory to rebuild it");
    return {};
  }
  uint64_t size = 0;
  Error error = openForReading(old.path, ErrorCode::kOldUnreadable, rebuild.fd, size);
  if (error) return error;
  // The old content is the one digested: header.oldSize, below 2^63.
  rebuild.windows.emplace(rebuild.fd.get(), header.oldSize, old.path);
  if (rebuild.windows->allocate()) {
    rebuild.windows.reset();
    return {ErrorCode::kNoMemory, "not enough memory to read " + old.path};
  }
  return {};
}

// A failed read of the old file, worded as readAt tells it: the windows
// say "cannot read PATH: cause", readAt "cannot read PATH: read failed:
// cause". The code is the windows' own, but for an old file that ended
// early, which is one that cannot be read.
Error oldReadFault(const Error& error, const OldWindows& windows, const std::string& path) {
  std::string told = "cannot read " + path + ": ";
  if (error.code() == ErrorCode::kEntryMismatch) return {ErrorCode::kOldUnreadable, told + "the file ends early"};
  if (error.code() != ErrorCode::kOldUnreadable || windows.readFailure() == 0) return error;
  return {error.code(), told + "read failed: " + std::strerror(windows.readFailure())};
}

// Runs the entry's tuples over its streams as the applier does, and checks
// what the applier lets go too; digests the new content, in `rebuilt`, when
// `rebuild` has the old file's windows. Fails only when the old file cannot
// be read.
Error runTuples(int fd, const IndexedEntry& entry, Rebuild& rebuild, EntryFaults& faults, Digest& rebuilt) {
  const EntryHeader& header = entry.header;
  EntryLayout layout;
  // checkHeader passed it.
  entryLayout(header, entry.descriptor.data(), layout);
  uint64_t start = entry.offset + kEntryHeaderSize + layout.streamsOffset;
  uint64_t control = layout.control;
  uint64_t difference = layout.difference;
  const EntryCodings& c = layout.codings;
  bool coded = header.coded;
  StreamReaderPtr controlStream = openEntryStream(c[0], StreamPlace::region(fd, start, control), coded);
  StreamReaderPtr differenceStream =
      openEntryStream(c[1], StreamPlace::region(fd, start + control, difference), coded);
  StreamReaderPtr extraStream =
      openEntryStream(c[2], StreamPlace::region(fd, start + control + difference, layout.extra), coded);
  TupleRunner runner({*controlStream, *differenceStream, *extraStream}, header.newSize, TupleCheck::kStrict);
  if (rebuild.windows) {
    DigestedBytes out;
    // An error with no fault is the old file's.
    Error error = runner.run(&*rebuild.windows, out);
    if (error && runner.faults().empty()) return oldReadFault(error, *rebuild.windows, rebuild.old->path);
    rebuilt = out.finish();
  } else {
    DiscardedBytes nowhere;
    runner.run(nullptr, nowhere);
  }
  for (const std::string& fault : runner.faults()) faults.add(fault);
  return {};
}

Error checkEntry(int fd, const IndexedEntry& entry, const OldFile* old, VerifyReport& report) {
  EntryFaults faults(entry.number, report.faults);
  if (!checkHeader(entry, faults)) return {};
  Rebuild rebuild;
  rebuild.old = old;
  // A header fault already tells the entry is wrong; rebuilding adds nothing.
  if (old && faults.count() == 0) {
    Error error = prepareRebuild(entry, rebuild, faults);
    if (error) return error;
  }
  size_t before = faults.count();
  Digest rebuilt;
  Error error = runTuples(fd, entry, rebuild, faults, rebuilt);
  if (error) return error;
  if (!rebuild.windows || faults.count() != before) return {};
  if (rebuilt == entry.header.newDigest) {
    ++report.rebuilt;
  } else {
    faults.add("rebuilt from " + old->path + ", the content does not match newDigest");
  }
  return {};
}

Error digestOldFiles(const std::vector<std::string>& paths, std::vector<OldFile>& olds) {
  for (const std::string& path : paths) {
    OldFile old;
    old.path = path;
    Error error = digestFileContent(path, ErrorCode::kOldUnreadable, old.digest, old.size);
    if (error) return error;
    olds.push_back(old);
  }
  return {};
}

// The first old file with this digest, marked as matched; null when none.
const OldFile* findOldFile(const Digest& digest, std::vector<OldFile>& olds) {
  const OldFile* first = nullptr;
  // The loop goes on past the first hit, so two paths with the same content both count as matched.
  // The pointer returned lies inside olds, which must not grow while it is in use.
  for (OldFile& old : olds) {
    if (old.digest != digest) continue;
    old.matched = true;
    if (!first) first = &old;
  }
  return first;
}

// An entry that the lookup never finds, since an earlier one has the same
// oldDigest, is dead weight.
bool isHidden(const PatchIndex& index, size_t entry, const EntryLookup& lookup, VerifyReport& report) {
  // The lookup gives an index, while faults speak of entry numbers. With old digests A, B, A,
  // index 2 gets 0 back and is reported as hidden behind entry 1.
  size_t taken = lookup(index.entries[entry].header.oldDigest).entry;
  if (taken == entry) return false;
  std::string first = "entry " + std::to_string(index.entries[taken].number);
  report.faults.push_back(
      describeFault({index.entries[entry].number, first + " has the same oldDigest, so this one is never used"}));
  return true;
}

}  // namespace

Error verifyEntryFrom(int fd, const IndexedEntry& entry, const std::string& oldPath, uint64_t oldSize,
                      VerifyReport& report) {
  OldFile old;
  old.path = oldPath;
  old.size = oldSize;
  return checkEntry(fd, entry, &old, report);
}

void verifyEntry(int fd, const IndexedEntry& entry, VerifyReport& report) { checkEntry(fd, entry, nullptr, report); }

namespace {

Error verifyChecked(const std::string& path, const std::vector<std::string>& oldPaths, VerifyReport& report) {
  std::vector<OldFile> olds;
  Error error = digestOldFiles(oldPaths, olds);
  if (error) return error;
  UniqueFd fd;
  uint64_t size = 0;
  error = openForReading(path, ErrorCode::kPatchUnreadable, fd, size);
  if (error) return error;
  PatchIndex index;
  error = readPatchIndex(fd.get(), size, index);
  if (error) return {error.code(), path + ": " + error.detail()};

  report.entries = index.entries.size();
  EntryLookup lookup(keysOf(index));
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const IndexedEntry& entry = index.entries[i];
    const OldFile* old = isHidden(index, i, lookup, report) ? nullptr : findOldFile(entry.header.oldDigest, olds);
    error = checkEntry(fd.get(), entry, old, report);
    if (error) return error;
  }
  // The walk's faults lie behind every entry it found.
  for (const PatchFault& fault : index.faults) report.faults.push_back(describeFault(fault));
  for (const OldFile& old : olds) {
    if (!old.matched) report.faults.push_back(old.path + ": no entry is made for this file");
  }
  return {};
}

}  // namespace

Error verifyPatch(const std::string& path, const std::vector<std::string>& oldPaths, VerifyReport& report) {
  report = VerifyReport{};
  return verifyChecked(path, oldPaths, report);
}

}  // namespace drevix
