// Making the library's errors (drevix/errors.h) where a system call failed.
#ifndef DREVIX_COMMON_ERROR_H_
#define DREVIX_COMMON_ERROR_H_

#include <string>

#include "drevix/errors.h"

namespace drevix {

// "ACTION PATH: the description of errno", as in "cannot open a.bin: No
// such file or directory". Reads errno, so call it right after the failure.
Error errnoError(ErrorCode code, const char* action, const std::string& path);

}  // namespace drevix

#endif  // DREVIX_COMMON_ERROR_H_
