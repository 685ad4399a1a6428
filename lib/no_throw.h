// The public functions' promise that they never throw: each runs its body
// through noThrow, which turns memory running out into kNoMemory.
#ifndef DREVIX_LIB_NO_THROW_H_
#define DREVIX_LIB_NO_THROW_H_

#include <new>
#include <stdexcept>
#include <string>
#include <utility>

#include "drevix/errors.h"

namespace drevix {

// kNoMemory saying "not enough memory to WHAT", or with no detail when even
// that message cannot be made.
inline Error noMemoryError(const char* what) noexcept {
  try {
    return {ErrorCode::kNoMemory, std::string("not enough memory to ") + what};
  } catch (...) {
    return Error(ErrorCode::kNoMemory, std::string());
  }
}

// body()'s Error; kNoMemory when it throws std::bad_alloc, or
// std::length_error (a size from a file too large for any container).
template <typename Body>
Error noThrow(const char* what, Body&& body) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (const std::bad_alloc&) {
    return noMemoryError(what);
  } catch (const std::length_error&) {
    return noMemoryError(what);
  }
}

}  // namespace drevix

#endif  // DREVIX_LIB_NO_THROW_H_
