// Making entries: the public names over the entry builder.
#include <new>

#include "format/format.h"
#include "authoring/patchfile/entry_builder.h"
#include "drevix/drevix.h"

namespace drevix {
namespace {

// The builder tells its failures as text naming the file; its wording says
// which kind each is. (It is to return errors of its own.)
Error builderError(const std::string& text, ErrorCode otherwise) {
  // The first phrase found decides, and text with none of them gets the caller's fallback. The
  // phrases must match the builder's wording: a reworded message would silently change its code.
  auto says = [&text](const char* words) { return text.find(words) != std::string::npos; };
  if (says("not enough memory")) return {ErrorCode::kNoMemory, text};
  if (says(" changed while ")) return {ErrorCode::kChanged, text};
  if (says(" has the same content as ")) return {ErrorCode::kRefused, text};
  if (says(" is too large")) return {ErrorCode::kInvalidArgument, text};
  return {otherwise, text};
}

}  // namespace

Error makeEntry(const std::string& oldPath, const std::string& newPath, std::vector<uint8_t>& entry) {
  entry.clear();
  NewFile newFile;
  // The new file is loaded first, so when both are missing the error is kNewUnreadable. Each step
  // passes the fallback code for the file it reads.
  std::string failure = loadNewFile(newPath, newFile);
  if (!failure.empty()) return builderError(failure, ErrorCode::kNewUnreadable);
  failure = buildEntryFromFile(oldPath, newFile, {}, entry);
  if (!failure.empty()) {
    // The builder writes into the caller's vector, so it is emptied again and a failure never
    // hands out part of an entry.
    entry.clear();
    return builderError(failure, ErrorCode::kOldUnreadable);
  }
  return {};
}

Error makeEntry(std::span<const uint8_t> oldContent, std::span<const uint8_t> newContent, int64_t newTime,
                std::vector<uint8_t>& entry) {
  entry.clear();
  if (oldContent.empty() || newContent.empty()) {
    return {ErrorCode::kInvalidArgument, "an empty content can be neither patched nor put in place"};
  }
  // Copying the contents can throw bad_alloc, which must become an Error because the library lets
  // no exception out.
  try {
    NewFile newFile;
    // There is no file, so this phrase takes the place of a path.
    newFile.path = "the new content";
    newFile.content.assign(newContent.begin(), newContent.end());
    newFile.size = newFile.content.size();
    // Size and digest are taken from the copy that the entry is built from, so the three agree.
    digestBuffer(newFile.content.data(), static_cast<int64_t>(newFile.size), newFile.digest);
    newFile.newTime = fileTimeFromUnixSeconds(newTime);
    std::vector<uint8_t> old(oldContent.begin(), oldContent.end());
    std::string failure = buildEntry("the old content", old, newFile, {}, entry);
    if (failure.empty()) return {};
    entry.clear();
    // Contents in memory cannot be unreadable, so a failure of no known kind counts as the
    // library's own.
    return builderError(failure, ErrorCode::kInternal);
  } catch (const std::bad_alloc&) {
    entry.clear();
    return {ErrorCode::kNoMemory, "not enough memory to make the entry"};
  }
}

}  // namespace drevix
