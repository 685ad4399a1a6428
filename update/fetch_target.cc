#include "update/fetch_target.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/write_all.h"
#include "update/relative_path.h"
#include "update/tree.h"

namespace drevix::update {

FetchTarget::FetchTarget(const FetchRequest& request, int fd, const std::string& shown)
    : request_(request), fd_(fd), shown_(shown), position_(request.resumeFrom) {}

Error FetchTarget::check(const FetchRequest& request) {
  if (!isPlainRelativePath(request.name)) {
    return {ErrorCode::kInvalidArgument, "not a plain relative path: \"" + request.name + "\""};
  }
  if (request.size && *request.size > request.maxBytes) {
    return {ErrorCode::kInvalidArgument, request.name + ": its size is over its own cap"};
  }
  if (request.resumeFrom > request.maxBytes || (request.size && request.resumeFrom > *request.size)) {
    return {ErrorCode::kInvalidArgument, request.name + ": the resume point is past the file's end"};
  }
  // Offsets go to pwrite and ftruncate as off_t.
  if (request.maxBytes > static_cast<uint64_t>(INT64_MAX)) {
    return {ErrorCode::kInvalidArgument, request.name + ": the size cap is beyond any file"};
  }
  return {};
}

uint64_t FetchTarget::cap() const { return request_.size ? std::min(*request_.size, request_.maxBytes) : request_.maxBytes; }

void FetchTarget::restart() {
  position_ = 0;
  restarted_ = true;
}

Error FetchTarget::take(const void* data, size_t size) {
  if (size > cap() - position_) {
    return {ErrorCode::kTooLarge, shown_ + " has more than " + std::to_string(cap()) + " bytes"};
  }
  if (!writeAllAt(fd_, position_, data, size)) return writeError("cannot write", keptAs());
  position_ += size;
  received_ += size;
  if (request_.progress) request_.progress(received_);
  return {};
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
