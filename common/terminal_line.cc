#include "common/terminal_line.h"

#include "common/write_all.h"

namespace drevix {

void TerminalLine::show(const std::string& text) {
  if (text == shown_) return;
  // Blank out what a longer earlier text leaves behind.
  std::string out(1, '\r');
  out += text;
  if (text.size() < shown_.size()) {
    out.append(shown_.size() - text.size(), ' ');
    out += '\r';
    out += text;
  }
  writeAll(fd_, out);  // a progress line that cannot be shown is no failure
  shown_ = text;
}

void TerminalLine::clear() {
  if (shown_.empty()) return;
  std::string out(1, '\r');
  out.append(shown_.size(), ' ');
  out += '\r';
  writeAll(fd_, out);
  shown_.clear();
}

}  // namespace drevix
