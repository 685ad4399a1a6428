// Files that must not outlive an interrupted run. While a file is
// registered here, SIGINT, SIGTERM and SIGHUP remove it before the process
// ends by that same signal, so a half-written file is never left behind.
#ifndef DREVIX_COMMON_SIGNAL_CLEANUP_H_
#define DREVIX_COMMON_SIGNAL_CLEANUP_H_

#include <sys/types.h>

namespace drevix {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP (a signal that the
// caller's caller ignores stays ignored) and ignores SIGXFSZ, so that a
// write beyond the file-size limit fails with EFBIG like any other failed
// write instead of ending the process. Call once, early, from a program.
void installSignalCleanup();

// A file created for this run and registered for removal on a signal. At
// most a few such files exist at a time.
class SignalCleanupFile {
 public:
  SignalCleanupFile() = default;
  ~SignalCleanupFile() { forget(); }
  SignalCleanupFile(const SignalCleanupFile&) = delete;
  SignalCleanupFile& operator=(const SignalCleanupFile&) = delete;

  // Creates `name` in the directory open as `dirFd` (openat with
  // O_CREAT | O_EXCL | `flags`) and registers it. The terminating signals
  // are held off in between, so no signal finds the file made but not yet
  // registered. Returns the new descriptor, or -1 with errno set.
  int create(int dirFd, const char* name, int flags, mode_t mode);

  // The file is no longer this run's to remove: it was renamed or removed.
  void forget();

 private:
  int slot_ = -1;
};

}  // namespace drevix

#endif  // DREVIX_COMMON_SIGNAL_CLEANUP_H_
