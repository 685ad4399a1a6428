#include "common/signal_cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace drevix {
namespace {

constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// A run makes at most two files at once: the temporary file and the copy
// beside the target.
constexpr int kSlots = 4;
constexpr size_t kNameSize = 256;

struct Record {
  volatile sig_atomic_t used;
  int dir;
  uint64_t serial;
  char name[kNameSize];
};

// Changed only with the terminating signals blocked, so the handler never
// sees a record half written.
Record records[kSlots];
uint64_t lastSerial = 0;

void removeRecordedAndDie(int signal) {
  for (Record& record : records) {
    if (record.used) unlinkat(record.dir, record.name, 0);
  }
  struct sigaction fallback {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  sigaction(signal, &fallback, nullptr);
  // The signal is blocked while its handler runs: raise it, then let it in.
  raise(signal);
  sigset_t own;
  sigemptyset(&own);
  sigaddset(&own, signal);
  sigprocmask(SIG_UNBLOCK, &own, nullptr);  // async-signal-safe, unlike its thread twin
}

sigset_t terminatingSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal : kTerminatingSignals) sigaddset(&set, signal);
  return set;
}

}  // namespace

void installSignalCleanup() {
  struct sigaction action {};
  action.sa_handler = removeRecordedAndDie;
  action.sa_mask = terminatingSet();
  for (int signal : kTerminatingSignals) {
    struct sigaction previous;
    if (sigaction(signal, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    sigaction(signal, &action, nullptr);
  }
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGXFSZ, &ignore, nullptr);
}

TerminatingSignalsBlocked::TerminatingSignalsBlocked() {
  sigset_t set = terminatingSet();
  pthread_sigmask(SIG_BLOCK, &set, &previous_);
}

TerminatingSignalsBlocked::~TerminatingSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

bool OwnedTempFile::own(int dir, const char* name) {
  remove();
  TerminatingSignalsBlocked blocked;
  size_t length = std::strlen(name);
  if (length >= kNameSize) return false;
  for (int slot = 0; slot < kSlots; ++slot) {
    Record& record = records[slot];
    if (record.used) continue;
    record.dir = dir;
    std::memcpy(record.name, name, length + 1);
    record.serial = ++lastSerial;
    record.used = 1;
    slot_ = slot;
    serial_ = record.serial;
    return true;
  }
  return false;
}

int OwnedTempFile::create(int dir, const char* name, int flags, mode_t mode) {
  remove();
  TerminatingSignalsBlocked blocked;
  int fd = openat(dir, name, O_CREAT | O_EXCL | flags, mode);
  if (fd < 0) return -1;
  if (!own(dir, name)) {
    int saved = std::strlen(name) >= kNameSize ? ENAMETOOLONG : EMFILE;
    unlinkat(dir, name, 0);
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

void OwnedTempFile::remove() {
  if (slot_ < 0) return;
  TerminatingSignalsBlocked blocked;
  Record& record = records[slot_];
  if (record.used && record.serial == serial_) {
    unlinkat(record.dir, record.name, 0);
    record.used = 0;
  }
  slot_ = -1;
}

void OwnedTempFile::disown() {
  if (slot_ < 0) return;
  TerminatingSignalsBlocked blocked;
  Record& record = records[slot_];
  if (record.used && record.serial == serial_) record.used = 0;
  slot_ = -1;
}

void forgetTempFile(int dir, const char* name) {
  TerminatingSignalsBlocked blocked;
  for (Record& record : records) {
    if (record.used && record.dir == dir && std::strcmp(record.name, name) == 0) record.used = 0;
  }
}

}  // namespace drevix
