#include "authoring/tool/progress_line.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>


namespace drevix {
namespace {

// Rough share of a build's time spent in each phase, so the overall figure
// moves steadily. Phases not named here (the matcher may report finer steps)
// leave the figure where it was.
struct PhaseSpan {
  const char* name;
  double start, end;
};
constexpr PhaseSpan kPhases[] = {
    {"sorting", 0.0, 0.35}, {"matching", 0.35, 0.9}, {"compressing", 0.9, 1.0}, {"from the cache", 1.0, 1.0}};

double overallOf(const char* phase, double fraction, double before) {
  fraction = std::clamp(std::isnan(fraction) ? 0.0 : fraction, 0.0, 1.0);
  for (const PhaseSpan& span : kPhases) {
    if (std::strcmp(span.name, phase) == 0) return std::max(before, span.start + (span.end - span.start) * fraction);
  }
  return before;
}

}  // namespace

ProgressLine::ProgressLine(bool enabled, size_t builds, int fd) : enabled_(enabled), line_(fd), done_(builds, 0.0) {}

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
  // Redrawn only when the text changes: the matcher reports far more often
  // than a terminal can usefully show.
  line_.show(text(done_.size(), overall, phase));
}

void ProgressLine::clear() {
  if (!enabled_) return;
  std::lock_guard<std::mutex> lock(mutex_);
  line_.clear();
}

}  // namespace drevix
