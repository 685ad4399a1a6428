// Reading the files of a release source: a local folder, a file:// URL of
// one, or an http:// or https:// URL of one. Every file is read into a
// descriptor the caller owns, under a size cap, and can be picked up again
// where an earlier, broken-off read stopped.
//
// HTTP goes through libcurl. libcurl's process-wide setup is made once, on
// the first openSource of an http or https source, by curl_global_init
// behind a function-local static: that is safe from several threads at once
// and is the one piece of process-wide state here. It is never torn down.
// Proxies follow libcurl's defaults (the usual environment variables).
#ifndef DREVIX_UPDATE_FETCH_H_
#define DREVIX_UPDATE_FETCH_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "drevix/errors.h"

namespace drevix::update {

struct FetchOptions {
  long connectTimeoutMs = 30000;
  // A transfer slower than `lowSpeedBytesPerSecond` for `lowSpeedSeconds`
  // in a row is given up, so a stalled server cannot hold a run forever.
  long lowSpeedBytesPerSecond = 64;
  long lowSpeedSeconds = 30;
  long maxRedirects = 5;
  // Each file must have arrived within a time that grows with its size:
  // `timeLimitMs`, plus the time its bytes take at `minBytesPerSecond` (the
  // bytes still to come, when the read resumes). A file whose size is not
  // known beforehand (the manifest, its signature) has `timeLimitMs` alone.
  // A file of a batch (fetchAll) shares the link with the others under way
  // when it starts: its bytes' time is as many times longer, so that a link
  // of `minBytesPerSecond` in all still brings every file in time.
  // So a server that trickles bytes cannot hold a run for days.
  uint64_t timeLimitMs = 300000;
  uint64_t minBytesPerSecond = 16384;
  // Sent as the User-Agent of HTTP requests; libcurl's none when empty.
  std::string userAgent;
  // A file of the certificates that HTTPS servers are checked against,
  // instead of the system's; none when empty.
  std::string caBundle;
  // Set by another thread to give up: a transfer under way ends with
  // kCancelled at its next piece or progress call. May be null.
  const std::atomic<bool>* cancel = nullptr;
};

// kCancelled once `*cancel` is set (never when it is null).
Error cancelCheck(const std::atomic<bool>* cancel);

struct FetchRequest {
  std::string name;  // a plain relative path in the source ("objects/ab/cd")
  // The most bytes the whole file may have; a byte beyond ends the read with
  // kTooLarge, whatever the server announced.
  uint64_t maxBytes = 0;
  // The file's size when known: a file that ends before it is kTruncated,
  // one that goes past it kTooLarge.
  std::optional<uint64_t> size;
  // The descriptor already holds the file's first `resumeFrom` bytes from
  // an earlier read; only the rest is asked for (an HTTP range request).
  uint64_t resumeFrom = 0;
  // Called as bytes arrive, with the bytes this read has received so far.
  std::function<void(uint64_t received)> progress;
  // Called after `progress`, once those bytes are in the descriptor, with
  // how far the descriptor now holds the file from its start (a resumed
  // read the server answers whole starts again from 0): an error it returns
  // ends the read with that error (a reader that checks the file as it
  // arrives stops a transfer it refuses).
  std::function<Error(uint64_t held)> check;
  // Where the bytes go as messages show it (quoted), for the message when
  // they cannot be written there; the file's place in the source when empty.
  std::string keptAs;
};

struct FetchResult {
  uint64_t size = 0;        // the file's size: what the descriptor now holds
  uint64_t received = 0;    // bytes this read transferred
  bool restarted = false;   // the source could not resume, so the file was read from its start
};

// One file of a batch (Source::fetchAll): the request, the descriptor the
// bytes go into, and once it ended its result or error.
struct FetchJob {
  FetchRequest request;
  int fd = -1;
  FetchResult result;
  Error error;
  bool ended = false;  // its transfer ended, well or not
};

// What the caller of fetchAll is told, on the thread that called it.
struct FetchHooks {
  // Just before the job's transfer starts: sets `job.fd` when it is left
  // -1, so that a batch of thousands of files holds a descriptor for those
  // under way only.
  std::function<Error(FetchJob& job)> start;
  // Once the job's file arrived whole (checks it, closes its descriptor).
  std::function<Error(FetchJob& job)> done;
};

class Source {
 public:
  virtual ~Source() = default;
  // Reads the file `request.name` into `fd`, a regular file open for
  // writing, at the file's own offsets, and cuts the descriptor to the
  // file's size. On failure the descriptor may hold a part of the file,
  // which a later request may resume from. kNotInSource when the source
  // does not have the file, kUnreachable when it cannot be reached, the
  // transfer broke off or it outlasted its time limit, kTooLarge and kTruncated as above, kNoSpace or
  // kCannotWrite when the descriptor takes no more.
  virtual Error fetch(const FetchRequest& request, int fd, FetchResult& result) = 0;
  // Reads every job's file as fetch does, several at once where the source
  // can (HTTP: http_source.h), else one after the other, each held to its
  // own request. The first failure, of a transfer or of a hook, is the
  // call's error: no job starts after it, those under way stop, and what
  // their descriptors hold may be resumed from later.
  virtual Error fetchAll(std::vector<FetchJob>& jobs, const FetchHooks& hooks = {});
  // The source for messages: as given, without a URL's user information,
  // quoted as names are (common/name_text.h quotedName).
  virtual const std::string& location() const = 0;
};

// `url` without the user information of its authority ("user:password@"),
// which messages must never show; anything that is not a URL as it is.
std::string withoutUserInfo(const std::string& url);

// Opens the source at `location`. Any other URL scheme is kInvalidArgument;
// a local folder that cannot be opened is kUnreachable.
Error openSource(const std::string& location, const FetchOptions& options, std::unique_ptr<Source>& source);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_FETCH_H_
