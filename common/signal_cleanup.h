// Temporary files that do not outlive an interrupted run. The program
// chooses this: a program (programs/*) calls installSignalCleanup at its
// start, and from then on the files its libraries make and have not yet put
// in place are recorded, by the objects that own them, as many as there
// are, from any thread; a terminating signal removes them before the
// process ends, and so does an owner that gives up.
//
// A library user that never calls installSignalCleanup gets no handler and
// no process-wide record: each OwnedTempFile keeps its file's name to
// itself and removes the file when it goes, and a signal does what the
// user's own handling says. The registry's few variables are constant-
// initialised and stay empty until the installation. The libraries change
// no disposition and no process-wide state of their own accord;
// TerminatingSignalsBlocked, which they use around a rename, changes the
// calling thread's mask for a moment and puts it back.
//
// What stays process-wide once installed, and why: the handlers of SIGINT,
// SIGTERM and SIGHUP and the ignored SIGXFSZ (a disposition is the
// process's, not a thread's), and the registry of records the handler
// walks. A handler gets no argument but the signal, so what it removes
// must be where it can find it without one: a list of chunks that is only
// ever added to, never freed, so that a handler on any thread never meets
// freed memory. The handler takes no lock and allocates nothing, so it
// stays async-signal-safe. Files owned before the installation are not
// recorded; install it before the first.
#ifndef DREVIX_COMMON_SIGNAL_CLEANUP_H_
#define DREVIX_COMMON_SIGNAL_CLEANUP_H_

#include <signal.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

namespace drevix {

// Makes SIGINT, SIGTERM and SIGHUP remove every recorded file and then end
// the process by that same signal (a shell sees 128 + the signal). A signal
// that was ignored when the program started stays ignored. SIGXFSZ is
// ignored, so that a write beyond the file-size limit fails like any other
// write instead of killing the process with a partial file left behind.
void installSignalCleanup();

// Whether installSignalCleanup was called in this process.
bool signalCleanupInstalled();

// How many files a terminating signal would remove now: none in a process
// that never installed the cleanup.
size_t recordedTempFiles();

// Holds the terminating signals off while alive, so that making a file and
// recording it, or renaming it and forgetting it, is one step to a handler.
// It changes the calling thread's mask only, and puts back the mask it
// found when it goes: a signal the caller had blocked stays blocked. The
// one other change of a mask is the handler's, which lets its own signal in
// to end the process by it and so never returns.
class TerminatingSignalsBlocked {
 public:
  TerminatingSignalsBlocked();
  ~TerminatingSignalsBlocked();
  TerminatingSignalsBlocked(const TerminatingSignalsBlocked&) = delete;
  TerminatingSignalsBlocked& operator=(const TerminatingSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

// One owned file: removed when the object goes (a step failed) unless its
// record was given up before, and by a terminating signal when the program
// installed the cleanup. `dir` is a directory descriptor that stays open as
// long as the record, or AT_FDCWD with an absolute name.
class OwnedTempFile {
 public:
  OwnedTempFile() = default;
  ~OwnedTempFile() { remove(); }
  OwnedTempFile(const OwnedTempFile&) = delete;
  OwnedTempFile& operator=(const OwnedTempFile&) = delete;

  // Makes `name` in `dir` (openat with O_CREAT | O_EXCL | `flags`) and
  // records it in one step to a handler. Returns the new descriptor, or -1
  // with errno set (ENAMETOOLONG or ENOMEM when it cannot be recorded).
  int create(int dir, const char* name, int flags, mode_t mode);
  // Records a file just made; call it with the terminating signals blocked.
  // False when it cannot be recorded (the name is PATH_MAX bytes or longer,
  // or no memory is left for a record): the caller removes the file itself
  // and gives up.
  bool own(int dir, const char* name);
  // Removes the file, unless its record was given up meanwhile.
  void remove();
  // Gives the record up and keeps the file.
  void disown();

 private:
  void release(bool unlink);

  void* record_ = nullptr;  // the record, while this owns one
  bool private_ = false;    // the record is this object's, not the registry's
  uint64_t generation_ = 0;
};

}  // namespace drevix

#endif  // DREVIX_COMMON_SIGNAL_CLEANUP_H_
