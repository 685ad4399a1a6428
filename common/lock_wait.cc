/*
 * Polls flock without blocking, so that between tries the loop can look at the cancel flag and the
 * clock.
 */
#include "common/lock_wait.h"

#include <sys/file.h>

#include <cerrno>
#include <thread>

#include "common/error.h"

namespace drevix {

Error lockBefore(int fd, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll,
                 const std::string& shown, const std::atomic<bool>* cancel) {
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return errnoError(ErrorCode::kCannotWrite, "cannot take the lock", shown);
    if (cancel && cancel->load(std::memory_order_relaxed)) {
      return {ErrorCode::kCancelled, "cancelled while waiting for the lock " + shown};
    }
    // Looked at after the cancel flag, so a wait both cancelled and past its deadline ends in
    // kCancelled.
    if (std::chrono::steady_clock::now() >= deadline) return {ErrorCode::kBusy, ""};
    std::this_thread::sleep_for(poll);
  }
  return {};
}

}  // namespace drevix
