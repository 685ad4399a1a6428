#include "programs/tool/progress_line.h"

#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <numeric>

#include "programs/tool/tool_output.h"
#include "common/unique_fd.h"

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

std::optional<uint64_t> bytesReadByThisProcess() {
  // The count holds the reads of this file made before, not this one: they
  // are taken off, so that watching the count does not move it.
  static std::atomic<uint64_t> ownReads{0};
  UniqueFd fd(open("/proc/self/io", O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char text[4096];
  size_t length = 0;
  while (length < sizeof text - 1) {
    ssize_t got = read(fd.get(), text + length, sizeof text - 1 - length);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    length += static_cast<size_t>(got);
  }
  text[length] = '\0';
  uint64_t before = ownReads.fetch_add(length);
  // "rchar: N" on a line of its own.
  static constexpr char kField[] = "rchar: ";
  const char* at = std::strstr(text, kField);
  if (at == nullptr || (at != text && at[-1] != '\n')) return std::nullopt;
  at += sizeof kField - 1;
  uint64_t value = 0;
  const char* digits = at;
  for (; *at >= '0' && *at <= '9'; ++at) {
    unsigned digit = static_cast<unsigned>(*at - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (at == digits || *at != '\n') return std::nullopt;
  return value >= before ? value - before : 0;
}

ReadProgress::ReadProgress(bool enabled, int fd, Counter counter)
    : enabled_(enabled), counter_(std::move(counter)), line_(fd) {}

std::string ReadProgress::text(const std::string& what, std::optional<uint64_t> done, uint64_t total,
                               double seconds) {
  std::string out = "DrevixTool: " + what;
  if (!done) return total ? out + " (" + readableSize(total) + ")" : out;
  // The total is a reckoning of what the step reads; the line never runs past it.
  uint64_t shown = total ? std::min(*done, total) : *done;
  out += ": " + readableSize(shown);
  if (total) {
    int percent = static_cast<int>(static_cast<double>(shown) * 100.0 / static_cast<double>(total));
    out += " of " + readableSize(total) + " (" + std::to_string(percent) + "%)";
  }
  if (seconds >= 1.0) out += ", " + readableSize(static_cast<uint64_t>(static_cast<double>(shown) / seconds)) + "/s";
  return out;
}

void ReadProgress::start(const std::string& what, uint64_t total) {
  if (!enabled_) return;
  stop();
  std::lock_guard<std::mutex> lock(mutex_);
  what_ = what;
  total_ = total;
  base_ = counter_();
  began_ = std::chrono::steady_clock::now();
  stopping_ = false;
  draw();
  thread_ = std::thread([this] { redraw(); });
}

void ReadProgress::draw() {
  std::optional<uint64_t> done;
  std::optional<uint64_t> now = base_ ? counter_() : std::nullopt;
  if (now) done = *now >= *base_ ? *now - *base_ : 0;
  std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - began_;
  line_.show(text(what_, done, total_, seconds.count()));
}

void ReadProgress::redraw() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return stopping_; })) draw();
}

void ReadProgress::stop() {
  if (!enabled_) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  line_.clear();
}

}  // namespace drevix
