// Appending made entries to a patch file: the same edit, under the same
// lock, as DrevixTool add.
#include <map>

#include "format/format.h"
#include "authoring/patchfile/patch_file.h"
#include "drevix/drevix.h"
#include "lib/no_throw.h"

namespace drevix {
namespace {

bool isWhole(const std::vector<uint8_t>& entry) {
  return entry.size() >= kEntryHeaderSize && hasEntryMagic(entry.data()) &&
         decodePlain64(entry.data() + kPayloadLengthOffset) == entry.size() - kEntryHeaderSize;
}

// The entry given for an old content that already has one, in the file or
// earlier among those given (kRefused).
Error duplicate(const PatchIndex& current, const std::vector<std::vector<uint8_t>>& entries) {
  std::map<std::array<uint8_t, 16>, std::string> made;
  for (const IndexedEntry& entry : current.entries) {
    made.emplace(entry.header.oldDigest.bytes, "entry " + std::to_string(entry.number) + " of the patch file");
  }
  for (size_t i = 0; i < entries.size(); ++i) {
    Digest old = decodeEntryHeader(entries[i].data()).oldDigest;
    auto [at, added] = made.emplace(old.bytes, "entry " + std::to_string(i + 1) + " given");
    if (!added) {
      return {ErrorCode::kRefused,
              "entry " + std::to_string(i + 1) + " given is for " + toHex(old) + ", as " + at->second + " is"};
    }
  }
  return {};
}

}  // namespace

Error appendEntries(const std::string& patchPath, const std::vector<std::vector<uint8_t>>& entries) {
  return noThrow("append the entries", [&]() -> Error {
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!isWhole(entries[i])) {
        return {ErrorCode::kPatchDamaged, "entry " + std::to_string(i + 1) + " given is not one whole entry"};
      }
    }
    // Read once before the edit, so that a patch file that cannot be read
    // is told as it is read, before anything is written beside it.
    PatchIndex index;
    if (Error error = readPatchForUpdate(patchPath, index)) return error;
    return editPatchFile(patchPath, [&](const PatchIndex& current, PatchEdit& edit) {
      Error refusal = duplicate(current, entries);
      if (refusal) return refusal;
      for (const std::vector<uint8_t>& entry : entries) {
        AddedEntry added;
        added.bytes = entry;
        edit.added.push_back(std::move(added));
      }
      return refusal;
    });
  });
}

}  // namespace drevix
