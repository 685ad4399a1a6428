// DrevixTool's list and verify over an arbitrary patch file: the index, both
// listings, and verification with the fixed old file, so entries made for it
// are rebuilt too. Verify is stricter than the applier, never looser: a file
// it passes whole must apply to the old file and give the new digest.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "applier/apply.h"
#include "applier/lookup.h"
#include "format/format.h"

#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/patch_file.h"
#include "authoring/patchfile/verify.h"
#include "digest/md5.h"
#include "fuzz/fuzz_util.h"

namespace {

void checkItApplies(const drevix::fuzz::MemoryFile& old, const drevix::fuzz::MemoryFile& patch) {
  static const std::string kScratch = drevix::fuzz::scratchDirectory("/tmp/drevix-tool-fuzz-XXXXXX");
  static const std::string kNew = kScratch + "/new";
  drevix::EntryCursor cursor;
  if (drevix::findPatchEntry(old.path().c_str(), patch.path().c_str(), cursor) != drevix::kLookupFound) {
    __builtin_trap();
  }
  if (drevix::applyPatchEntry(old.path().c_str(), kNew.c_str(), patch.path().c_str(), cursor) != drevix::kApplyOk) {
    __builtin_trap();
  }
  uint8_t header[drevix::kEntryHeaderSize];
  if (pread(patch.fd(), header, sizeof header, cursor.entryOffset) != static_cast<ssize_t>(sizeof header)) {
    __builtin_trap();
  }
  drevix::Digest digest;
  FILE* written = std::fopen(kNew.c_str(), "rb");
  if (written == nullptr) __builtin_trap();
  int digested = drevix::digestFile(written, digest);
  std::fclose(written);
  if (digested != 0 || digest != drevix::readDigest(header + drevix::kNewDigestOffset)) __builtin_trap();
  unlink(kNew.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string kOld = drevix::fuzz::fixedOldContent();
  drevix::fuzz::MemoryFile old("old", reinterpret_cast<const uint8_t*>(kOld.data()), kOld.size());
  drevix::fuzz::MemoryFile patch("patch", data, size);
  if (!old.ok() || !patch.ok()) return 0;

  drevix::PatchIndex index;
  if (!drevix::readPatchIndex(patch.path(), index)) {
    for (const drevix::IndexedEntry& entry : index.entries) drevix::formatEntryLine(entry);
    drevix::formatIndexJson(index);
    for (const drevix::PatchFault& fault : index.faults) drevix::describeFault(fault);
  }
  drevix::VerifyReport report;
  if (drevix::verifyPatchFile(patch.path(), {old.path()}, report)) return 0;
  if (report.faults.empty() && report.rebuilt > 0) checkItApplies(old, patch);
  return 0;
}
