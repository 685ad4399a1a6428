// The descriptor a fetch writes into, kept to the request's cap and size
// whichever way the bytes come.
#ifndef DREVIX_UPDATE_FETCH_TARGET_H_
#define DREVIX_UPDATE_FETCH_TARGET_H_

#include <cstddef>
#include <cstdint>

#include "drevix/errors.h"
#include "update/fetch.h"

namespace drevix::update {

class FetchTarget {
 public:
  // `request` and `shown` stay alive as long as this.
  FetchTarget(const FetchRequest& request, int fd, const std::string& shown);

  // kInvalidArgument for a request that cannot be met whatever the source
  // holds (a name that is not plain, a resume point past the cap).
  static Error check(const FetchRequest& request);

  uint64_t position() const { return position_; }
  uint64_t received() const { return received_; }
  bool restarted() const { return restarted_; }
  // The source cannot resume: what arrives next is the file from its start.
  void restart();
  // Bytes that arrived at the current position.
  Error take(const void* data, size_t size);
  // The file ended at the current position: checks its size against the
  // request and cuts the descriptor there.
  Error finish(FetchResult& result);
  // The most bytes the file may have.
  uint64_t cap() const;

 private:
  const std::string& keptAs() const { return request_.keptAs.empty() ? shown_ : request_.keptAs; }

  const FetchRequest& request_;
  int fd_;
  const std::string& shown_;
  uint64_t position_;
  uint64_t received_ = 0;
  bool restarted_ = false;
};

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_FETCH_TARGET_H_
