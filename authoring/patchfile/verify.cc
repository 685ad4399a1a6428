#include "authoring/patchfile/verify.h"

#include "authoring/patchfile/file_content.h"
#include "authoring/patchfile/patch_file.h"
#include "common/stdio_file.h"
#include "digest/md5.h"
#include "format/bzip2_reader.h"
#include "format/entry_key.h"
#include "format/format.h"
#include "format/lookup_rule.h"
#include "format/tuple_runner.h"

namespace drevix {
namespace {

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
  size_t count_ = 0;
};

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
  return true;
}

// The old file this entry is to be rebuilt from, if any.
struct Rebuild {
  const OldFile* old = nullptr;
  std::vector<uint8_t> content;
  HeapBytes out;
};

std::string prepareRebuild(const IndexedEntry& entry, Rebuild& rebuild, EntryFaults& faults) {
  const EntryHeader& header = entry.header;
  if (static_cast<uint64_t>(header.oldSize) != rebuild.old->size) {
    faults.add("oldSize is " + std::to_string(header.oldSize) + " but " + rebuild.old->path + " holds " +
               std::to_string(rebuild.old->size) + " bytes");
    return {};
  }
  rebuild.out = allocateBytes(static_cast<uint64_t>(header.newSize));
  if (!rebuild.out) {
    faults.add("newSize " + std::to_string(header.newSize) + " is more than can be held in memory to rebuild it");
    return {};
  }
  std::string error = readFileContent(rebuild.old->path, rebuild.content);
  if (!error.empty()) rebuild.out.reset();
  return error;
}

// Runs the entry's tuples over its streams as the applier does, and checks
// what the applier lets go too; rebuilds the new content when `rebuild` has
// room for it.
void runTuples(int fd, const IndexedEntry& entry, Rebuild& rebuild, EntryFaults& faults) {
  const EntryHeader& header = entry.header;
  uint64_t start = entry.offset + kEntryHeaderSize;
  uint64_t control = static_cast<uint64_t>(header.controlLength);
  uint64_t difference = static_cast<uint64_t>(header.differenceLength);
  uint64_t extra = static_cast<uint64_t>(header.payloadLength) - control - difference;
  Bzip2Reader controlStream(fd, start, control);
  Bzip2Reader differenceStream(fd, start + control, difference);
  Bzip2Reader extraStream(fd, start + control + difference, extra);
  TupleRunner runner({controlStream, differenceStream, extraStream}, header.newSize, TupleCheck::kStrict);
  if (rebuild.out) {
    OldBytes old(rebuild.content.data(), static_cast<int64_t>(rebuild.content.size()));
    NewBytes out(rebuild.out.get());
    runner.run(&old, out);
  } else {
    DiscardedBytes nowhere;
    runner.run(nullptr, nowhere);
  }
  for (const std::string& fault : runner.faults()) faults.add(fault);
}

std::string checkEntry(int fd, const IndexedEntry& entry, const OldFile* old, VerifyReport& report) {
  EntryFaults faults(entry.number, report.faults);
  if (!checkHeader(entry, faults)) return {};
  Rebuild rebuild;
  rebuild.old = old;
  // A header fault already tells the entry is wrong; rebuilding adds nothing.
  if (old && faults.count() == 0) {
    std::string error = prepareRebuild(entry, rebuild, faults);
    if (!error.empty()) return error;
  }
  size_t before = faults.count();
  runTuples(fd, entry, rebuild, faults);
  if (!rebuild.out || faults.count() != before) return {};
  Digest rebuilt;
  digestBuffer(rebuild.out.get(), entry.header.newSize, rebuilt);
  if (rebuilt == entry.header.newDigest) {
    ++report.rebuilt;
  } else {
    faults.add("rebuilt from " + old->path + ", the content does not match newDigest");
  }
  return {};
}

std::string digestOldFiles(const std::vector<std::string>& paths, std::vector<OldFile>& olds) {
  for (const std::string& path : paths) {
    OldFile old;
    old.path = path;
    std::string error = digestFileContent(path, old.digest, old.size);
    if (!error.empty()) return error;
    olds.push_back(old);
  }
  return {};
}

// The first old file with this digest, marked as matched; null when none.
const OldFile* findOldFile(const Digest& digest, std::vector<OldFile>& olds) {
  const OldFile* first = nullptr;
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
  size_t taken = lookup(index.entries[entry].header.oldDigest).entry;
  if (taken == entry) return false;
  std::string first = "entry " + std::to_string(index.entries[taken].number);
  report.faults.push_back(
      describeFault({index.entries[entry].number, first + " has the same oldDigest, so this one is never used"}));
  return true;
}

}  // namespace

std::string verifyEntryFrom(int fd, const IndexedEntry& entry, const std::string& oldPath, uint64_t oldSize,
                            VerifyReport& report) {
  OldFile old;
  old.path = oldPath;
  old.size = oldSize;
  return checkEntry(fd, entry, &old, report);
}

void verifyEntry(int fd, const IndexedEntry& entry, VerifyReport& report) { checkEntry(fd, entry, nullptr, report); }

Error verifyPatchFile(const std::string& path, const std::vector<std::string>& oldPaths, VerifyReport& report) {
  report = VerifyReport{};
  std::vector<OldFile> olds;
  std::string error = digestOldFiles(oldPaths, olds);
  if (!error.empty()) return {ErrorCode::kOldUnreadable, error};
  UniqueFd fd;
  uint64_t size = 0;
  error = openForReading(path, fd, size);
  if (!error.empty()) return {ErrorCode::kPatchUnreadable, error};
  PatchIndex index;
  error = readPatchIndex(fd.get(), size, index);
  if (!error.empty()) return {ErrorCode::kPatchDamaged, path + ": " + error};

  report.entries = index.entries.size();
  std::vector<EntryKey> keys;
  for (const IndexedEntry& entry : index.entries) keys.push_back(keyOf(entry.header));
  EntryLookup lookup(keys);
  for (size_t i = 0; i < index.entries.size(); ++i) {
    const IndexedEntry& entry = index.entries[i];
    const OldFile* old = isHidden(index, i, lookup, report) ? nullptr : findOldFile(entry.header.oldDigest, olds);
    error = checkEntry(fd.get(), entry, old, report);
    if (!error.empty()) return {ErrorCode::kOldUnreadable, error};
  }
  // The walk's faults lie behind every entry it found.
  for (const PatchFault& fault : index.faults) report.faults.push_back(describeFault(fault));
  for (const OldFile& old : olds) {
    if (!old.matched) report.faults.push_back(old.path + ": no entry is made for this file");
  }
  return {};
}

}  // namespace drevix
