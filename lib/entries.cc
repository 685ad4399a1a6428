// Making entries: the public names over the entry builder.
#include "authoring/patchfile/entry_builder.h"
#include "drevix/drevix.h"
#include "format/format.h"
#include "lib/no_throw.h"

namespace drevix {

// Both overloads clear the caller's vector, build inside noThrow so that exhausted memory comes
// back as an Error, and clear the vector again on failure, so no partial entry is left. The path
// form loads the new file first, so its error wins when both files are missing.
Error makeEntry(const std::string& oldPath, const std::string& newPath, std::vector<uint8_t>& entry) {
  entry.clear();
  Error error = noThrow("make the entry", [&]() -> Error {
    NewFile newFile;
    Error loaded = loadNewFile(newPath, newFile);
    if (loaded) return loaded;
    return buildEntryFromFile(oldPath, newFile, {}, entry);
  });
  if (error) entry.clear();
  return error;
}

Error makeEntry(std::span<const uint8_t> oldContent, std::span<const uint8_t> newContent, int64_t newTime,
                std::vector<uint8_t>& entry) {
  entry.clear();
  if (oldContent.empty() || newContent.empty()) {
    // Even this fixed error is made inside noThrow, since allocating its message can itself run
    // out of memory.
    return noThrow("make the entry", [] {
      return Error(ErrorCode::kInvalidArgument, "an empty content can be neither patched nor put in place");
    });
  }
  Error error = noThrow("make the entry", [&]() -> Error {
    NewFile newFile;
    newFile.path = "the new content";
    newFile.content.assign(newContent.begin(), newContent.end());
    newFile.size = newFile.content.size();
    digestBuffer(newFile.content.data(), static_cast<int64_t>(newFile.size), newFile.digest);
    newFile.newTime = fileTimeFromUnixSeconds(newTime);
    // The builder gets a vector, so both contents exist twice during the call.
    std::vector<uint8_t> old(oldContent.begin(), oldContent.end());
    return buildEntry("the old content", old, newFile, {}, entry);
  });
  if (error) entry.clear();
  return error;
}

}  // namespace drevix
