// Waiting for an exclusive flock(2) on an open file until a deadline: the
// one wait of the folder's lock of an update, the release folder's lock and
// the edits of a patch file. The lock belongs to the open file, so the
// kernel drops it when its holder dies, however it dies.
#ifndef DREVIX_COMMON_LOCK_WAIT_H_
#define DREVIX_COMMON_LOCK_WAIT_H_

#include <atomic>
#include <chrono>
#include <string>

#include "drevix/errors.h"

namespace drevix {

// Takes LOCK_EX on `fd`, trying again every `poll` while another open file
// holds it, until `deadline`; a deadline already past means one try. kBusy
// (with no detail: the caller tells whose lock it is) when the deadline
// passed with the lock still held elsewhere; kCannotWrite, "cannot take the
// lock SHOWN: ...", when flock fails otherwise (no locks on that file
// system, say); kCancelled as soon as a poll finds `cancel` (when given)
// set by another thread.
Error lockBefore(int fd, std::chrono::steady_clock::time_point deadline, std::chrono::milliseconds poll,
                 const std::string& shown, const std::atomic<bool>* cancel = nullptr);

}  // namespace drevix

#endif  // DREVIX_COMMON_LOCK_WAIT_H_
