// The lookup over an arbitrary patch file against a fixed old file, once
// walking the file and once over its headers scanned beforehand (as a
// finder for many files does): both must tell the same.
#include <cstdint>

#include "applier/lookup.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kOld = drevix::fuzz::fixedOldContent();
  drevix::fuzz::MemoryFile old("old", reinterpret_cast<const uint8_t*>(kOld.data()), kOld.size());
  drevix::fuzz::MemoryFile patch("patch", data, size);
  if (!old.ok() || !patch.ok()) return 0;
  drevix::EntryCursor cursor;
  drevix::LookupResult result = drevix::findPatchEntry(old.path().c_str(), patch.path().c_str(), cursor);
  if (result == drevix::kLookupFound && (cursor.entryIndex < 1 || cursor.entryOffset < 16)) __builtin_trap();

  drevix::ScannedHeaders headers;
  drevix::scanHeaders(patch.path().c_str(), headers);
  drevix::EntryCursor again;
  drevix::LookupResult replayed;
  drevix::Error error = drevix::lookUpEntry(old.path().c_str(), headers, patch.path().c_str(), again, replayed);
  if (replayed != result || (result == drevix::kLookupError) != !error.ok()) __builtin_trap();
  if ((result == drevix::kLookupFound || result == drevix::kLookupUpToDate) &&
      (again.entryIndex != cursor.entryIndex || again.entryOffset != cursor.entryOffset)) {
    __builtin_trap();
  }
  return 0;
}
