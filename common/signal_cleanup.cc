#include "common/signal_cleanup.h"

#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

namespace drevix {
namespace {

constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A fixed table, filled before a slot is marked armed, so that the handler
// reads only memory that is complete and never allocates.
enum SlotState : int { kFree, kFilling, kArmed };

struct Slot {
  std::atomic<int> state{kFree};
  int dirFd = -1;
  char name[NAME_MAX + 1] = {};
};

constexpr int kSlots = 4;
Slot slots[kSlots];

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler reads the slots");

void removeAndEnd(int number) {
  for (Slot& slot : slots) {
    if (slot.state.load() == kArmed) unlinkat(slot.dirFd, slot.name, 0);
  }
  // End the way the signal would have ended the process, so the parent sees
  // it: the default action runs once this handler returns and the signal,
  // blocked while it runs, is delivered again.
  struct sigaction action = {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(number, &action, nullptr);
  raise(number);
}

sigset_t terminatingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int number : kTerminatingSignals) sigaddset(&set, number);
  return set;
}

}  // namespace

void installSignalCleanup() {
  struct sigaction action = {};
  action.sa_handler = removeAndEnd;
  action.sa_mask = terminatingSet();
  for (int number : kTerminatingSignals) {
    struct sigaction old;
    if (sigaction(number, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaction(number, &action, nullptr);
  }
  signal(SIGXFSZ, SIG_IGN);
}

int SignalCleanupFile::create(int dirFd, const char* name, int flags, mode_t mode) {
  forget();
  size_t length = std::strlen(name);
  if (length > NAME_MAX) {
    errno = ENAMETOOLONG;
    return -1;
  }
  int slot = 0;
  for (int expected = kFree; slot < kSlots; ++slot, expected = kFree) {
    if (slots[slot].state.compare_exchange_strong(expected, kFilling)) break;
  }
  if (slot == kSlots) {
    errno = EMFILE;
    return -1;
  }
  slots[slot].dirFd = dirFd;
  std::memcpy(slots[slot].name, name, length + 1);

  sigset_t blocked = terminatingSet(), before;
  pthread_sigmask(SIG_BLOCK, &blocked, &before);
  int fd = openat(dirFd, name, O_CREAT | O_EXCL | flags, mode);
  int saved = errno;
  slots[slot].state.store(fd >= 0 ? kArmed : kFree);
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (fd >= 0) slot_ = slot;
  errno = saved;
  return fd;
}

void SignalCleanupFile::forget() {
  if (slot_ < 0) return;
  slots[slot_].state.store(kFree);
  slot_ = -1;
}

}  // namespace drevix
