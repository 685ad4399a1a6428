/*
 * Builds an error text from errno, saved before the string work can change it.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace drevix {

Error errnoError(ErrorCode code, const char* action, const std::string& path) {
  int error = errno;
  return {code, std::string(action) + " " + path + ": " + std::strerror(error)};
}

}  // namespace drevix
