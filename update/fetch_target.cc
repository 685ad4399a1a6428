#include "update/fetch_target.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/name_text.h"
#include "common/write_all.h"
#include "update/relative_path.h"
#include "update/tree.h"

namespace drevix::update {

namespace {

// Past any run; it keeps the deadline's arithmetic within the clock's.
constexpr double kMostMs = 10.0 * 365 * 86400 * 1000;

}  // namespace

FetchTarget::FetchTarget(const FetchRequest& request, int fd, const std::string& shown, const FetchOptions& options,
                         uint64_t sharing)
    : request_(request),
      fd_(fd),
      shown_(shown),
      position_(request.resumeFrom),
      options_(options),
      sharing_(std::max<uint64_t>(sharing, 1)),
      start_(std::chrono::steady_clock::now()),
      allowed_(allowance(request.size ? std::optional<uint64_t>(*request.size - request.resumeFrom) : std::nullopt)) {}

std::chrono::milliseconds FetchTarget::allowance(std::optional<uint64_t> bytes) const {
  const double rate = static_cast<double>(std::max<uint64_t>(options_.minBytesPerSecond, 1));
  double ms = static_cast<double>(options_.timeLimitMs);
  if (bytes) ms += static_cast<double>(*bytes) * static_cast<double>(sharing_) * 1000.0 / rate;
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(ms, kMostMs)));
}

Error FetchTarget::check(const FetchRequest& request) {
  if (!isPlainRelativePath(request.name)) {
    return {ErrorCode::kInvalidArgument, "not a plain relative path: \"" + request.name + "\""};
  }
  if (request.size && *request.size > request.maxBytes) {
    return {ErrorCode::kInvalidArgument, quotedName(request.name) + ": its size is over its own cap"};
  }
  if (request.resumeFrom > request.maxBytes || (request.size && request.resumeFrom > *request.size)) {
    return {ErrorCode::kInvalidArgument, quotedName(request.name) + ": the resume point is past the file's end"};
  }
  // Offsets go to pwrite and ftruncate as off_t.
  if (request.maxBytes > static_cast<uint64_t>(INT64_MAX)) {
    return {ErrorCode::kInvalidArgument, quotedName(request.name) + ": the size cap is beyond any file"};
  }
  return {};
}

uint64_t FetchTarget::cap() const { return request_.size ? std::min(*request_.size, request_.maxBytes) : request_.maxBytes; }

void FetchTarget::restart() {
  position_ = 0;
  restarted_ = true;
  allowed_ = allowance(request_.size);
}

Error FetchTarget::inTime() const {
  if (Error error = cancelCheck(options_.cancel)) return error;
  if (std::chrono::steady_clock::now() - start_ < allowed_) return {};
  const std::string seconds = std::to_string(allowed_.count() / 1000);
  return {ErrorCode::kUnreachable, shown_ + ": the transfer took too long (more than " + seconds + " s)"};
}

Error FetchTarget::take(const void* data, size_t size) {
  if (size > cap() - position_) {
    return {ErrorCode::kTooLarge, shown_ + " has more than " + std::to_string(cap()) + " bytes"};
  }
  if (!writeAllAt(fd_, position_, data, size)) return writeError("cannot write", keptAs());
  position_ += size;
  received_ += size;
  if (request_.progress) request_.progress(received_);
  if (request_.check) {
    if (Error error = request_.check(position_)) return error;
  }
  return inTime();
}

Error FetchTarget::finish(FetchResult& result) {
  if (request_.size && position_ < *request_.size) {
    return {ErrorCode::kTruncated, shown_ + " ends after " + std::to_string(position_) + " of its " +
                                       std::to_string(*request_.size) + " bytes"};
  }
  if (ftruncate(fd_, static_cast<off_t>(position_)) != 0) return writeError("cannot write", keptAs());
  result.size = position_;
  result.received = received_;
  result.restarted = restarted_;
  return {};
}

}  // namespace drevix::update
