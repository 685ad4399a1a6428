// merge: the entries of other patch files appended to PATCH.
#include <map>

#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/entry_spill.h"
#include "authoring/patchfile/file_content.h"
#include "authoring/patchfile/patch_file.h"
#include "programs/tool/command_util.h"
#include "programs/tool/commands.h"
#include "programs/tool/tool_output.h"
#include "common/name_text.h"

namespace drevix {
namespace {

// `source` points at a string owned by the caller, which must outlive the entry and must not move.
struct SourceEntry {
  const std::string* source;
  IndexedEntry indexed;  // as numbered and placed in the source
  SpilledEntry copy;
};

// Copies the entries of `source` into the spill, so that the sources are
// read once, now, and none of them is held in memory.
Error readSourceEntries(const std::string& source, EntrySpill& spill, std::vector<SourceEntry>& entries) {
  UniqueFd fd;
  uint64_t size = 0;
  Error error = openForReading(source, ErrorCode::kPatchUnreadable, fd, size);
  if (error) return error;
  PatchIndex index;
  // The index is read through the same descriptor that the copies below use, so offsets and bytes
  // belong to one file even if the path is replaced meanwhile.
  error = readPatchIndex(fd.get(), size, index);
  if (error) return {error.code(), source + ": " + error.detail()};
  // One fault refuses the whole source, even if entries before the damage could be read.
  if (!index.faults.empty()) {
    return {ErrorCode::kPatchDamaged, source + " is damaged: " + describeFault(index.faults.front())};
  }
  for (const IndexedEntry& entry : index.entries) {
    SourceEntry read{&source, entry, {}};
    error = spill.copy(fd.get(), source, ErrorCode::kPatchUnreadable, entry.offset, entryLength(entry), read.copy);
    if (error) return error;
    entries.push_back(read);
  }
  return {};
}

// Where an old content's entry comes from, to name it in a conflict.
struct KnownEntry {
  Digest newDigest;
  std::string name;  // "entry N of FILE"
};

std::string entryName(uint64_t number, const std::string& file) {
  return "entry " + std::to_string(number) + " of " + file;
}

struct MergeResult {
  std::vector<IndexedEntry> added;
  size_t skipped = 0;
};

// Decides by old content what is appended. With A to B in PATCH, a source's A to B is skipped, its
// A to C is refused, and its D to E is added. On an error `edit` and `result` may be partly filled
// and are not to be used.
Error planMerge(const std::string& patch, const EntrySpill& spill, const std::vector<SourceEntry>& entries,
                const PatchIndex& current, PatchEdit& edit, MergeResult& result) {
  result = MergeResult{};  // a plan may run again when another edit changed PATCH first
  std::map<Digest, KnownEntry> known;  // the entry DrevixApply takes for each old content
  uint64_t offset = kPatchFileHeaderSize;
  for (const IndexedEntry& entry : current.entries) {
    // emplace leaves an existing key alone, so when PATCH holds several entries for one old
    // content, the first one counts.
    known.emplace(entry.header.oldDigest, KnownEntry{entry.header.newDigest, entryName(entry.number, patch)});
    offset += entryLength(entry);
  }
  // Numbers start at 1: with three entries in PATCH, the first one added becomes entry 4.
  uint64_t number = current.entries.size();
  for (const SourceEntry& entry : entries) {
    const EntryHeader& header = entry.indexed.header;
    std::string name = entryName(entry.indexed.number, *entry.source);
    // Accepted entries join the map too, so sources are checked against each other as well as
    // against PATCH. `skipped` therefore also counts repeats among the sources.
    auto [it, inserted] = known.emplace(header.oldDigest, KnownEntry{header.newDigest, name});
    if (!inserted) {
      if (it->second.newDigest == header.newDigest) {
        ++result.skipped;
        continue;
      }
      return {ErrorCode::kRefused, name + " turns " + toHex(header.oldDigest) + " into " +
                                       toHex(header.newDigest) + ", but " + it->second.name + " turns it into " +
                                       toHex(it->second.newDigest) + "; nothing was merged"};
    }
    // The entry keeps its raw header but gets the number and offset it will have in PATCH. The
    // descriptor is passed on only if it was read from the source.
    result.added.push_back(placedEntry(++number, offset, entry.indexed.raw,
                                         entry.indexed.descriptorRead ? entry.indexed.descriptor.data() : nullptr));
    // Offsets add up in the order of `edit.added`, so both lists must grow together: after an
    // added entry of 100 bytes, the next is placed 100 further on.
    offset += entry.copy.length;
    edit.added.push_back(spill.added(entry.copy));
  }
  return {};
}

}  // namespace

// Every source is read and copied before PATCH is edited, so a missing or damaged source ends the
// run before the edit starts.
CommandOutcome runMerge(const CommandOptions& options) {
  const std::string& patch = options.operands.front();
  std::vector<std::string> sources(options.operands.begin() + 1, options.operands.end());
  EntrySpill spill;
  Error error = spill.create(patch);
  if (error) return failed(error);
  std::vector<SourceEntry> entries;
  // The loop variable must stay a reference: each SourceEntry keeps its address, and a copy would
  // leave those pointers dangling. `sources` must not change from here on.
  for (const std::string& source : sources) {
    error = readSourceEntries(source, spill, entries);
    if (error) return failed(error);
  }
  MergeResult result;
  // The plan works only from the spill and `entries`, so it can run again against a newer index
  // without reading the sources again.
  error = editPatchFile(
      patch,
      [&](const PatchIndex& current, PatchEdit& edit) { return planMerge(patch, spill, entries, current, edit, result); },
      waitNotice(options.quiet, patch));
  if (error) return failed(error);
  if (options.json) {
    return printed(entriesJson(patch, "entriesAdded", result.added,
                               ", \"sources\": " + std::to_string(sources.size()) +
                                   ", \"entriesAlreadyThere\": " + std::to_string(result.skipped)));
  }
  if (!options.quiet) {
    std::string out;
    for (const IndexedEntry& entry : result.added) out += formatEntryLine(entry);
    out += quotedName(patch) + ": " + counted(result.added.size(), "entry", "entries") + " added from " +
           counted(sources.size(), "file", "files") + ", " + std::to_string(result.skipped) + " already there\n";
    return printed(out);
  }
  return {};
}

}  // namespace drevix
