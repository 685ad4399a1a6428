// DrevixTool's list and verify over an arbitrary patch file: the index, both
// listings, and verification with the fixed old file, so entries made for it
// are rebuilt too.
#include <cstdint>
#include <string>
#include <vector>

#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/patch_file.h"
#include "authoring/patchfile/verify.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kOld = drevix::fuzz::fixedOldContent();
  drevix::fuzz::MemoryFile old("old", reinterpret_cast<const uint8_t*>(kOld.data()), kOld.size());
  drevix::fuzz::MemoryFile patch("patch", data, size);
  if (!old.ok() || !patch.ok()) return 0;

  drevix::PatchIndex index;
  if (drevix::readPatchIndex(patch.path(), index).empty()) {
    for (const drevix::IndexedEntry& entry : index.entries) drevix::formatEntryLine(entry);
    drevix::formatIndexJson(index);
    for (const drevix::PatchFault& fault : index.faults) drevix::describeFault(fault);
  }
  drevix::VerifyReport report;
  drevix::verifyPatchFile(patch.path(), {old.path()}, report);
  return 0;
}
