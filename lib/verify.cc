// Verifying patch files: the public name over the strict checks.
#include "authoring/patchfile/verify.h"
#include "drevix/drevix.h"
#include "lib/no_throw.h"

namespace drevix {

Error verifyPatchFile(const std::string& patchPath, const std::vector<std::string>& oldPaths, VerifyReport& report) {
  return noThrow("verify the patch file", [&] { return verifyPatch(patchPath, oldPaths, report); });
}

}  // namespace drevix
