#include "common/signal_cleanup.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <climits>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

namespace drevix {
namespace {

constexpr int kTerminatingSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Records live in chunks that are only ever added, never freed, so that a
// handler walking them on any thread never meets freed memory. Threads claim
// and release records under a mutex; the handler takes no lock: it reads a
// record through its sequence number (odd while the record is rewritten)
// and passes over one that changed under it, since its owner has removed or
// renamed that file meanwhile.
constexpr size_t kNameSize = PATH_MAX;
constexpr int kChunkRecords = 8;

struct Record {
  std::atomic<uint32_t> sequence{0};
  std::atomic<bool> live{false};
  bool claimed = false;    // guarded by `mutations`
  uint64_t generation = 0; // guarded by `mutations`: which owner holds it
  int dir = -1;
  char name[kNameSize] = {};
};

struct Chunk {
  Record records[kChunkRecords];
  Chunk* next = nullptr;  // written before the chunk is published
};

static_assert(std::atomic<uint32_t>::is_always_lock_free && std::atomic<bool>::is_always_lock_free &&
              std::atomic<Chunk*>::is_always_lock_free);

// Constant-initialised, so that a program that never installs the cleanup
// has nothing made for it.
std::atomic<bool> installed{false};
std::atomic<Chunk*> chunks{nullptr};
std::mutex mutations;
uint64_t lastGeneration = 0;  // guarded by `mutations`

template <typename Fn>
void forEachRecord(Fn fn) {
  for (Chunk* chunk = chunks.load(std::memory_order_acquire); chunk != nullptr; chunk = chunk->next) {
    for (Record& record : chunk->records) fn(record);
  }
}

// A free record, from a new chunk when every one is taken. Call with
// `mutations` held.
Record* claimRecord() {
  Record* free = nullptr;
  forEachRecord([&free](Record& record) {
    if (free == nullptr && !record.claimed) free = &record;
  });
  if (free == nullptr) {
    Chunk* chunk = new (std::nothrow) Chunk;
    if (chunk == nullptr) return nullptr;
    chunk->next = chunks.load(std::memory_order_relaxed);
    chunks.store(chunk, std::memory_order_release);
    free = &chunk->records[0];
  }
  free->claimed = true;
  free->generation = ++lastGeneration;
  return free;
}

void writeRecord(Record& record, int dir, const char* name, size_t length) {
  record.sequence.fetch_add(1, std::memory_order_acq_rel);  // odd: being written
  std::atomic_signal_fence(std::memory_order_seq_cst);
  record.dir = dir;
  std::memcpy(record.name, name, length + 1);
  std::atomic_thread_fence(std::memory_order_release);
  record.sequence.fetch_add(1, std::memory_order_release);
  record.live.store(true, std::memory_order_release);
}

// Call with `mutations` held.
void releaseRecord(Record& record) {
  record.live.store(false, std::memory_order_release);
  record.claimed = false;
}

void removeRecordedAndDie(int signal) {
  char name[kNameSize];
  forEachRecord([&name](Record& record) {
    if (!record.live.load(std::memory_order_acquire)) return;
    uint32_t before = record.sequence.load(std::memory_order_acquire);
    if (before % 2 != 0) return;
    int dir = record.dir;
    std::memcpy(name, record.name, sizeof name);
    std::atomic_thread_fence(std::memory_order_acquire);
    if (record.sequence.load(std::memory_order_relaxed) != before) return;
    name[sizeof name - 1] = '\0';
    unlinkat(dir, name, 0);
  });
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
  installed.store(true, std::memory_order_release);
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

bool signalCleanupInstalled() { return installed.load(std::memory_order_acquire); }

size_t recordedTempFiles() {
  std::lock_guard<std::mutex> lock(mutations);
  size_t count = 0;
  forEachRecord([&count](Record& record) { count += record.claimed ? 1 : 0; });
  return count;
}

bool OwnedTempFile::own(int dir, const char* name) {
  remove();
  size_t length = std::strlen(name);
  if (length >= kNameSize) return false;
  TerminatingSignalsBlocked blocked;
  if (!signalCleanupInstalled()) {
    // No handler to tell: the record is this object's alone.
    Record* record = new (std::nothrow) Record;
    if (record == nullptr) return false;
    record->claimed = true;
    record->dir = dir;
    std::memcpy(record->name, name, length + 1);
    record_ = record;
    private_ = true;
    return true;
  }
  std::lock_guard<std::mutex> lock(mutations);
  Record* record = claimRecord();
  if (record == nullptr) return false;
  writeRecord(*record, dir, name, length);
  record_ = record;
  generation_ = record->generation;
  return true;
}

int OwnedTempFile::create(int dir, const char* name, int flags, mode_t mode) {
  remove();
  TerminatingSignalsBlocked blocked;
  int fd = openat(dir, name, O_CREAT | O_EXCL | flags, mode);
  if (fd < 0) return -1;
  if (!own(dir, name)) {
    int saved = std::strlen(name) >= kNameSize ? ENAMETOOLONG : ENOMEM;
    unlinkat(dir, name, 0);
    close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

// Gives the record up, removing the file first when `unlink` says so,
// unless its record was given up meanwhile.
void OwnedTempFile::release(bool unlink) {
  if (record_ == nullptr) return;
  if (private_) {
    Record* record = static_cast<Record*>(record_);
    if (unlink) unlinkat(record->dir, record->name, 0);
    delete record;
    record_ = nullptr;
    private_ = false;
    return;
  }
  TerminatingSignalsBlocked blocked;
  std::lock_guard<std::mutex> lock(mutations);
  Record& record = *static_cast<Record*>(record_);
  if (record.claimed && record.generation == generation_) {
    if (unlink) unlinkat(record.dir, record.name, 0);
    releaseRecord(record);
  }
  record_ = nullptr;
}

void OwnedTempFile::remove() { release(true); }

void OwnedTempFile::disown() { release(false); }

}  // namespace drevix
