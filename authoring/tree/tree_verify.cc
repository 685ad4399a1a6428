/*
 * Predicts what applying a patch file would do to each paired old file and compares that with the
 * new release. verifyTreePatch opens and indexes the patch, then TreeCheck looks up each old
 * file's digest among the scanned entries and rebuilds an entry when a file would take it and its
 * new digest is the right one. Mismatches become lines in the report and the check goes on, while
 * a returned Error ends it at once.
 */
#include "authoring/tree/tree_verify.h"

#include <map>
#include <optional>

#include "authoring/patchfile/file_content.h"
#include "authoring/patchfile/patch_file.h"
#include "authoring/tree/tree_plan.h"
#include "authoring/patchfile/verify.h"
#include "common/name_text.h"
#include "format/entry_index.h"
#include "format/entry_key.h"
#include "format/lookup_rule.h"

namespace drevix {
namespace {

std::string contentText(const Digest& digest, uint64_t size) {
  return toHex(digest) + " (" + std::to_string(size) + (size == 1 ? " byte)" : " bytes)");
}

// The keys of the entries that DrevixApply's scan reads, up to where the
// walk stopped.
std::vector<EntryKey> scannedKeys(const PatchIndex& index) {
  std::vector<EntryKey> keys = keysOf(index);
  // The scanned entries are a prefix of the index, so a position in the shortened list is also the
  // position in index.entries.
  keys.resize(scannedLength(index));
  return keys;
}

// Holds references to the index, the pairing and the report and does not own the descriptor, so
// all of them must outlive it.
class TreeCheck {
 public:
  TreeCheck(int fd, const PatchIndex& index, const ReleasePairing& pairing, TreeVerifyReport& report)
      : fd_(fd), index_(index), pairing_(pairing), report_(report), keys_(scannedKeys(index)) {}

  Error run();

 private:
  Error checkFile(const TreeMapping& mapping, const EntryLookup& lookup);
  Error rebuildOnce(size_t entry, const std::string& oldPath, uint64_t oldSize, std::string& fault);

  int fd_;
  const PatchIndex& index_;
  const ReleasePairing& pairing_;
  TreeVerifyReport& report_;
  std::vector<EntryKey> keys_;  // of the entries the scan reads, the first of the index's
  std::map<size_t, std::string> rebuilt_;  // per entry the scan reads: its first fault, empty when exact
};

// Rebuilds an entry from the first file that takes it; every other file with
// the same content would get the same result.
Error TreeCheck::rebuildOnce(size_t entry, const std::string& oldPath, uint64_t oldSize, std::string& fault) {
  auto known = rebuilt_.find(entry);
  if (known != rebuilt_.end()) {
    // A repeated fault keeps the path of the file it was first rebuilt from: the line for r2/p can
    // say "rebuilt from r1/p".
    fault = known->second;
    return {};
  }
  const IndexedEntry& indexed = index_.entries[entry];
  VerifyReport check;
  Error error = verifyEntryFrom(fd_, indexed, oldPath, oldSize, check);
  // Returned before anything is remembered, so `rebuilt_` holds finished results only.
  if (error) return error;
  // `check` is fresh and covers this one entry, so 1 means that it was rebuilt exactly.
  if (check.rebuilt == 1) {
    fault.clear();
  } else if (!check.faults.empty()) {
    fault = check.faults.front();
  } else {
    // What the walk found wrong with it kept it from being read at all.
    fault = "entry " + std::to_string(indexed.number) + ": cannot be read whole";
    // Faults are matched by the entry's number, not its position in the index. If several match,
    // the last one is reported.
    for (const PatchFault& walkFault : index_.faults) {
      if (walkFault.entry == indexed.number) fault = describeFault(walkFault);
    }
  }
  rebuilt_.emplace(entry, fault);
  return {};
}

Error TreeCheck::checkFile(const TreeMapping& mapping, const EntryLookup& lookup) {
  std::string oldPath = joinPath(pairing_.olds[mapping.release].root, mapping.path);
  std::string newText = quotedName(joinPath(pairing_.next.root, mapping.path)) + " is " + contentText(mapping.to.digest, mapping.to.size);
  LookupAnswer answer = lookup(mapping.from.digest);
  // answer.entry is only used as an index once the lookup has named an entry.
  const EntryKey* entry = answer.kind == LookupKind::kNoEntry ? nullptr : &keys_[answer.entry];
  std::string number = entry ? std::to_string(index_.entries[answer.entry].number) : "";
  if (answer.kind == LookupKind::kNoEntry) {
    // Also counts a file that is already the new release's when no entry takes or makes its
    // content.
    ++report_.noEntry;
  } else if (answer.kind == LookupKind::kUpToDate) {
    // The lookup knows only the old content. If an entry makes C, an old file with C counts as up
    // to date, which is right where the new file is C and a fault where it is E.
    if (mapping.from == mapping.to) {
      ++report_.upToDate;
    } else {
      report_.faults.push_back(quotedName(oldPath) + ": counts as up to date (entry " + number + " makes its content), but " +
                               newText);
    }
  } else if (entry->newDigest != mapping.to.digest) {
    report_.faults.push_back(quotedName(oldPath) + ": entry " + number + " would make it " +
                             contentText(entry->newDigest, entry->newSize) + ", but " + newText);
  } else {
    std::string fault;
    Error error = rebuildOnce(answer.entry, oldPath, mapping.from.size, fault);
    if (error) return error;
    if (fault.empty()) {
      ++report_.patched;
    } else {
      report_.faults.push_back(quotedName(oldPath) + ": " + fault);
    }
  }
  return {};
}

Error TreeCheck::run() {
  EntryLookup lookup(keys_);
  report_.files = pairing_.mappings.size();
  for (const TreeMapping& mapping : pairing_.mappings) {
    Error error = checkFile(mapping, lookup);
    if (error) return error;
  }
  // Added after the files' lines, so damage to an entry that a file needs can show up twice: once
  // for that file and once here.
  for (const PatchFault& fault : index_.faults) report_.faults.push_back(describeFault(fault));
  return {};
}

}  // namespace

Error verifyTreePatch(const std::string& patchPath, const ReleasePairing& pairing, TreeVerifyReport& report) {
  // Clears results of an earlier call, so a reused report does not add up counts.
  report = TreeVerifyReport{};
  UniqueFd fd;
  uint64_t size = 0;
  Error error = openForReading(patchPath, ErrorCode::kPatchUnreadable, fd, size);
  if (error) return error;
  PatchIndex index;
  error = readPatchIndex(fd.get(), size, index);
  // The path is put in front here, whereas the error from opening is passed on as it is.
  if (error) return {error.code(), patchPath + ": " + error.detail()};
  return TreeCheck(fd.get(), index, pairing, report).run();
}

}  // namespace drevix
