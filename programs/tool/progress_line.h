// The one line on standard error that shows how far a long step has come,
// rewritten in place with a carriage return and cleared at the end:
// ProgressLine for builds of entries, which report as they go from worker
// threads; ReadProgress for steps that read files through a call that
// reports nothing on the way (verify, release, check).
#ifndef DREVIX_PROGRAMS_TOOL_PROGRESS_LINE_H_
#define DREVIX_PROGRAMS_TOOL_PROGRESS_LINE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/terminal_line.h"

namespace drevix {

class ProgressLine {
 public:
  // A disabled line writes nothing; `fd` is where an enabled one writes.
  ProgressLine(bool enabled, size_t builds, int fd);
  ~ProgressLine() { clear(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Build `build` is in `phase`, `fraction` (0 to 1) of the way through it.
  void update(size_t build, const char* phase, double fraction);

  // Removes the line, if one is shown.
  void clear();

  // The text shown for an overall fraction and the phase last reported.
  static std::string text(size_t builds, double overall, const char* phase);

 private:
  bool enabled_;
  std::mutex mutex_;
  TerminalLine line_;
  std::vector<double> done_;  // per build, 0 to 1 over all its phases
};

// The bytes this process has read so far, all its threads together, as
// the system counts them (Linux's /proc/self/io); nothing where it does not
// tell.
std::optional<uint64_t> bytesReadByThisProcess();

// How far a step that reads files has come: the bytes read since it began,
// of its total, and the rate, redrawn by a thread of its own a few times a
// second while the step runs.
class ReadProgress {
 public:
  using Counter = std::function<std::optional<uint64_t>()>;

  // A disabled line writes nothing; `fd` is where an enabled one writes,
  // and `counter` tells the bytes read so far.
  ReadProgress(bool enabled, int fd, Counter counter = bytesReadByThisProcess);
  ~ReadProgress() { stop(); }
  ReadProgress(const ReadProgress&) = delete;
  ReadProgress& operator=(const ReadProgress&) = delete;

  // Ends the step shown, if any, and shows the step `what` ("verifying
  // PATCH") of about `total` bytes (0: not known) at once.
  void start(const std::string& what, uint64_t total);

  // Ends the step and removes the line.
  void stop();

  // The text for `done` bytes (nothing: not known) of `total` after
  // `seconds`; the rate only once a second has passed.
  static std::string text(const std::string& what, std::optional<uint64_t> done, uint64_t total, double seconds);

 private:
  void draw();  // with mutex_ held
  void redraw();

  bool enabled_;
  Counter counter_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
  TerminalLine line_;
  std::string what_;
  uint64_t total_ = 0;
  std::optional<uint64_t> base_;
  std::chrono::steady_clock::time_point began_;
};

}  // namespace drevix

#endif  // DREVIX_PROGRAMS_TOOL_PROGRESS_LINE_H_
