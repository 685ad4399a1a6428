#include "authoring/tool/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>

#include "common/write_all.h"

namespace drevix {
namespace {

// Rough share of a build's time spent in each phase, so the overall figure
// moves steadily. Phases not named here (the matcher may report finer steps)
// leave the figure where it was.
struct PhaseSpan {
  const char* name;
  double start, end;
};
constexpr PhaseSpan kPhases[] = {{"sorting", 0.0, 0.35}, {"matching", 0.35, 0.9}, {"compressing", 0.9, 1.0}};

double overallOf(const char* phase, double fraction, double before) {
  fraction = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0);
  for (const PhaseSpan& span : kPhases) {
    if (std::strcmp(span.name, phase) == 0) return std::max(before, span.start + (span.end - span.start) * fraction);
  }
  return before;
}

}  // namespace

ProgressLine::ProgressLine(bool enabled, size_t builds, int fd) : enabled_(enabled), fd_(fd), done_(builds, 0.0) {}

std::string ProgressLine::text(size_t builds, double overall, const char* phase) {
  int percent = static_cast<int>(std::clamp(overall, 0.0, 1.0) * 100.0);
  return "DrevixTool: building " + std::to_string(builds) + (builds == 1 ? " entry: " : " entries: ") +
         std::to_string(percent) + "% (" + phase + ")";
}

void ProgressLine::update(size_t build, const char* phase, double fraction) {
  if (!enabled_ || build >= done_.size()) return;
  if (phase == nullptr) phase = "";
  std::lock_guard<std::mutex> lock(mutex_);
  done_[build] = overallOf(phase, fraction, done_[build]);
  double overall = std::accumulate(done_.begin(), done_.end(), 0.0) / static_cast<double>(done_.size());
  std::string line = text(done_.size(), overall, phase);
  // Redraw only when the text changes: the matcher reports far more often
  // than a terminal can usefully show.
  if (line != shown_) show(line);
}

void ProgressLine::show(const std::string& line) {
  // Blank out what a longer earlier text leaves behind.
  std::string out(1, '\r');
  out += line;
  if (line.size() < shown_.size()) {
    out.append(shown_.size() - line.size(), ' ');
    out += '\r';
    out += line;
  }
  writeAll(fd_, out);  // a progress line that cannot be shown is no failure
  shown_ = line;
}

void ProgressLine::clear() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  if (shown_.empty()) return;
  std::string out(1, '\r');
  out.append(shown_.size(), ' ');
  out += '\r';
  writeAll(fd_, out);
  shown_.clear();
}

}  // namespace drevix
