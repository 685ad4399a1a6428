// The descriptor a fetch writes into, kept to the request's cap, size and
// time limit whichever way the bytes come.
#ifndef DREVIX_UPDATE_FETCH_TARGET_H_
#define DREVIX_UPDATE_FETCH_TARGET_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "drevix/errors.h"
#include "update/fetch.h"

namespace drevix::update {

class FetchTarget {
 public:
  // `request` and `shown` (the file's place in the source as messages show
  // it) stay alive as long as this. The time limit runs from now. `sharing`
  // files under way at once, this one included, share the link: the time
  // of its bytes at the slowest rate allowed is as many times longer.
  FetchTarget(const FetchRequest& request, int fd, const std::string& shown, const FetchOptions& options,
              uint64_t sharing = 1);

  // kInvalidArgument for a request that cannot be met whatever the source
  // holds (a name that is not plain, a resume point past the cap).
  static Error check(const FetchRequest& request);

  uint64_t position() const { return position_; }
  uint64_t received() const { return received_; }
  bool restarted() const { return restarted_; }
  // The source cannot resume: what arrives next is the file from its start,
  // which has the whole file's time.
  void restart();
  // Bytes that arrived at the current position; kUnreachable once the time
  // limit has passed (the bytes are kept).
  Error take(const void* data, size_t size);
  // kUnreachable once the time limit has passed, for a source that waits;
  // kCancelled once the options' cancel flag is set.
  Error inTime() const;
  // The file ended at the current position: checks its size against the
  // request and cuts the descriptor there.
  Error finish(FetchResult& result);
  // The most bytes the file may have.
  uint64_t cap() const;

 private:
  const std::string& keptAs() const { return request_.keptAs.empty() ? shown_ : request_.keptAs; }
  // The time allowed for `bytes` more bytes, or for a file of unknown size.
  std::chrono::milliseconds allowance(std::optional<uint64_t> bytes) const;

  const FetchRequest& request_;
  int fd_;
  const std::string& shown_;
  uint64_t position_;
  uint64_t received_ = 0;
  bool restarted_ = false;
  FetchOptions options_;
  uint64_t sharing_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::milliseconds allowed_;
};

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_FETCH_TARGET_H_
