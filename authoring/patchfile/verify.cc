#include "authoring/patchfile/verify.h"

#include <algorithm>

#include "applier/reconstruct.h"
#include "authoring/patchfile/file_content.h"
#include "authoring/patchfile/patch_file.h"
#include "authoring/patchfile/stream_reader.h"
#include "common/stdio_file.h"
#include "digest/md5.h"
#include "format/entry_key.h"
#include "format/format.h"
#include "format/lookup_rule.h"

namespace drevix {
namespace {

constexpr size_t kScratchSize = 65536;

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

// Runs an entry's tuples over its three streams in lock step, as the applier
// does, checking every run; with an old content it also rebuilds the new one.
class TupleRun {
 public:
  TupleRun(int fd, const IndexedEntry& entry)
      : header_(entry.header),
        control_(fd, entry.offset + kEntryHeaderSize, static_cast<uint64_t>(header_.controlLength)),
        difference_(fd, entry.offset + kEntryHeaderSize + static_cast<uint64_t>(header_.controlLength),
                    static_cast<uint64_t>(header_.differenceLength)),
        extra_(fd,
               entry.offset + kEntryHeaderSize + static_cast<uint64_t>(header_.controlLength) +
                   static_cast<uint64_t>(header_.differenceLength),
               static_cast<uint64_t>(header_.payloadLength - header_.controlLength - header_.differenceLength)) {}

  // With both set, the add runs use `old` and the new content lands in `out`.
  void rebuildWith(const std::vector<uint8_t>* old, uint8_t* out) {
    old_ = old;
    out_ = out;
  }

  void check(EntryFaults& faults);

 private:
  bool runTuples();
  bool runTuple(const ControlTuple& tuple, const std::string& name);
  bool take(Bzip2StreamReader& stream, int64_t length, const char* what);
  void checkLeftover(Bzip2StreamReader& stream, const char* what, EntryFaults& faults);
  uint64_t controlLimit() const;

  const EntryHeader& header_;
  Bzip2StreamReader control_, difference_, extra_;
  const std::vector<uint8_t>* old_ = nullptr;
  uint8_t* out_ = nullptr;
  std::vector<uint8_t> scratch_;
  int64_t newPosition_ = 0;
  int64_t oldPosition_ = 0;
  std::string fault_;
};

// Takes `length` bytes of a stream to the new position (or to nowhere).
bool TupleRun::take(Bzip2StreamReader& stream, int64_t length, const char* what) {
  uint8_t* target = out_ ? out_ + newPosition_ : nullptr;
  if (!target && scratch_.empty()) scratch_.resize(kScratchSize);
  for (int64_t left = length; left > 0;) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, target ? INT64_MAX : kScratchSize));
    size_t got = stream.read(target ? target : scratch_.data(), want);
    if (got < want) {
      if (stream.error().empty()) fault_ = std::string("the tuples take more ") + what + " bytes than its stream holds";
      return false;
    }
    left -= static_cast<int64_t>(got);
    if (target) target += got;
  }
  return true;
}

bool TupleRun::runTuple(const ControlTuple& tuple, const std::string& name) {
  if (tuple.addLength < 0 || tuple.extraLength < 0) {
    fault_ = name + " has a negative length";
    return false;
  }
  if (tuple.addLength > header_.newSize - newPosition_) {
    fault_ = name + ": its add run reaches past newSize";
    return false;
  }
  if (!take(difference_, tuple.addLength, "difference")) return false;
  if (out_) {
    addOldBytes(out_ + newPosition_, tuple.addLength, old_->data(), static_cast<int64_t>(old_->size()), oldPosition_);
  }
  newPosition_ += tuple.addLength;
  if (tuple.extraLength > header_.newSize - newPosition_) {
    fault_ = name + ": its extra run reaches past newSize";
    return false;
  }
  if (!take(extra_, tuple.extraLength, "extra")) return false;
  newPosition_ += tuple.extraLength;
  int64_t step;
  if (__builtin_add_overflow(tuple.addLength, tuple.oldSeek, &step) ||
      __builtin_add_overflow(oldPosition_, step, &oldPosition_)) {
    fault_ = name + " moves the old position beyond the 64-bit range";
    return false;
  }
  return true;
}

bool TupleRun::runTuples() {
  uint8_t bytes[kControlTupleSize];
  for (uint64_t number = 1;; ++number) {
    size_t got = control_.read(bytes, sizeof bytes);
    if (!control_.error().empty()) return false;
    if (got == 0) break;
    if (got < sizeof bytes) {
      fault_ = "the control stream ends inside a tuple";
      return false;
    }
    if (!runTuple(decodeControlTuple(bytes), "tuple " + std::to_string(number))) return false;
  }
  if (newPosition_ != header_.newSize) {
    fault_ = "the tuples end at byte " + std::to_string(newPosition_) + ", not at newSize " +
             std::to_string(header_.newSize);
    return false;
  }
  return true;
}

// A valid control stream rarely holds more than a tuple per new byte; past
// that, looking on for damage only costs time.
uint64_t TupleRun::controlLimit() const {
  uint64_t tuples = static_cast<uint64_t>(header_.newSize) + 1;
  return tuples > (uint64_t{1} << 62) / kControlTupleSize ? uint64_t{1} << 62 : tuples * kControlTupleSize;
}

void TupleRun::checkLeftover(Bzip2StreamReader& stream, const char* what, EntryFaults& faults) {
  uint64_t left = stream.skipRest(static_cast<uint64_t>(header_.newSize));
  if (left > 0 && stream.error().empty()) {
    faults.add(std::string("the ") + what + " stream holds bytes that no tuple takes");
  }
}

void TupleRun::check(EntryFaults& faults) {
  bool tuplesHold = runTuples();
  if (tuplesHold) {
    checkLeftover(difference_, "difference", faults);
    checkLeftover(extra_, "extra", faults);
  } else {
    // Still find out whether the streams themselves are whole: a damaged
    // stream is the likelier cause of a tuple fault.
    control_.skipRest(controlLimit());
    difference_.skipRest(static_cast<uint64_t>(header_.newSize));
    extra_.skipRest(static_cast<uint64_t>(header_.newSize));
  }
  const struct {
    const Bzip2StreamReader& stream;
    const char* name;
  } streams[] = {{control_, "control"}, {difference_, "difference"}, {extra_, "extra"}};
  for (const auto& s : streams) {
    if (!s.stream.error().empty()) faults.add(std::string(s.name) + " stream: " + s.stream.error());
  }
  if (!fault_.empty()) faults.add(fault_);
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
  TupleRun run(fd, entry);
  if (rebuild.out) run.rebuildWith(&rebuild.content, rebuild.out.get());
  size_t before = faults.count();
  run.check(faults);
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
