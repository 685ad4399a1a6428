// One line of a terminal rewritten in place with carriage returns: the
// programs' progress lines. It never ends in a newline, and clear() leaves
// the cursor where the line began, so the messages that follow read as if
// it had never been there.
#ifndef DREVIX_COMMON_TERMINAL_LINE_H_
#define DREVIX_COMMON_TERMINAL_LINE_H_

#include <string>

namespace drevix {

class TerminalLine {
 public:
  explicit TerminalLine(int fd) : fd_(fd) {}
  ~TerminalLine() { clear(); }
  TerminalLine(const TerminalLine&) = delete;
  TerminalLine& operator=(const TerminalLine&) = delete;

  // Shows `text` in place of what was shown; the same text again writes nothing.
  void show(const std::string& text);
  // Blanks the line out, if anything is shown.
  void clear();

 private:
  int fd_;
  std::string shown_;
};

}  // namespace drevix

#endif  // DREVIX_COMMON_TERMINAL_LINE_H_
