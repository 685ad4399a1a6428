// The one line on standard error that shows how far a build of several
// entries has come, rewritten in place with a carriage return and cleared
// at the end. Builds on worker threads report to it at the same time.
#ifndef DREVIX_AUTHORING_TOOL_PROGRESS_LINE_H_
#define DREVIX_AUTHORING_TOOL_PROGRESS_LINE_H_

#include <cstddef>
#include <mutex>
#include <string>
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

}  // namespace drevix

#endif  // DREVIX_AUTHORING_TOOL_PROGRESS_LINE_H_
