#include "update/http_source.h"

#include <curl/curl.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/name_text.h"
#include "common/unique_fd.h"
#include "update/fetch_target.h"

namespace drevix::update {
namespace {

struct CurlCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

bool curlReady() {
  // Thread-safe in libcurl since 7.84 and behind a static besides.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '/';
}

// The name, its slashes kept, percent-encoded.
std::string encodedPath(const std::string& name) { return percentEncoded(name, unreserved); }

bool startsWithNoCase(const std::string& text, const char* prefix) {
  return strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

// "bytes FIRST-LAST/TOTAL": FIRST, or nothing when the value is not one.
std::optional<uint64_t> rangeStart(const std::string& value) {
  size_t at = value.find_first_not_of(" \t");
  if (at == std::string::npos || value.compare(at, 6, "bytes ") != 0) return std::nullopt;
  at += 6;
  uint64_t first = 0;
  size_t digits = 0;
  for (; at < value.size() && value[at] >= '0' && value[at] <= '9'; ++at, ++digits) {
    uint64_t digit = static_cast<uint64_t>(value[at] - '0');
    if (first > (UINT64_MAX - digit) / 10) return std::nullopt;
    first = first * 10 + digit;
  }
  if (digits == 0 || at >= value.size() || value[at] != '-') return std::nullopt;
  return first;
}

// Requests under way at once. Over HTTP/1.1 each takes a connection of
// its own, kept open for the next: kMostConnections. Once a server has
// answered over HTTP/2 (offered over TLS only: libcurl 7.88 breaks on the
// second request of a reused cleartext HTTP/2 connection), they are
// streams of one connection: kMostStreams. No more are started than can
// run, so that none waits for a connection while its time limit runs.
constexpr long kMostConnections = 6;
constexpr long kMostStreams = 32;

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

// One GET of one job's file, and what its callbacks learnt.
struct Transfer {
  Transfer(FetchJob& job, std::string url, std::string shown, const FetchOptions& options, uint64_t sharing)
      : job(job),
        url(std::move(url)),
        shown(std::move(shown)),
        target(job.request, job.fd, this->shown, options, sharing) {}

  FetchJob& job;
  const std::string url;
  const std::string shown;
  FetchTarget target;
  CurlHandle handle;
  uint64_t askedFrom = 0;  // where the range asked for starts; 0 without a range
  std::string range;
  std::optional<uint64_t> contentRangeStart;
  bool begun = false;
  bool refused = false;  // a status that is not the file's; the body is not read
  Error error;
  char message[CURL_ERROR_SIZE] = "";

  // The first body byte is here, or the body ended empty: the status says
  // how the body lines up with the file.
  bool begin() {
    begun = true;
    long status = 0;
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      if (askedFrom != 0) target.restart();
      return true;
    }
    if (status == 206) {
      if (contentRangeStart == askedFrom) return true;
      error = {ErrorCode::kUnreachable, "the server sent another part of the file than the one asked for"};
      return false;
    }
    refused = true;  // the status is reported after the transfer
    return false;
  }

  static size_t onHeader(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    std::string line(data, size * count);
    // Each response of a redirect chain starts with its status line.
    if (startsWithNoCase(line, "HTTP/")) transfer->contentRangeStart.reset();
    if (startsWithNoCase(line, "content-range:")) transfer->contentRangeStart = rangeStart(line.substr(14));
    return size * count;
  }

  // The bytes are the file's as decoded: a server's compression can make
  // a file no larger than its cap.
  static size_t onBody(char* data, size_t size, size_t count, void* self) {
    auto* transfer = static_cast<Transfer*>(self);
    if (!transfer->begun && !transfer->begin()) return CURL_WRITEFUNC_ERROR;
    if (!transfer->error.ok()) return CURL_WRITEFUNC_ERROR;
    transfer->error = transfer->target.take(data, size * count);
    return transfer->error ? CURL_WRITEFUNC_ERROR : size * count;
  }

  // Called often, bytes or not: a transfer past its time ends here.
  static int onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* transfer = static_cast<Transfer*>(self);
    if (transfer->error.ok()) transfer->error = transfer->target.inTime();
    return transfer->error.ok() ? 0 : 1;
  }

  // The transfer ended with `code`: its error, or none with `status` the
  // server's answer, as one request of the file.
  Error ended(CURLcode code, long& status) {
    if (!error.ok()) return error;
    if (code != CURLE_OK && !refused) {
      std::string why = message[0] != '\0' ? message : curl_easy_strerror(code);
      if (!why.empty() && why.back() == '\n') why.pop_back();
      return {ErrorCode::kUnreachable, shown + ": " + quotedName(why)};
    }
    curl_easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    if (!begun && !begin() && !error.ok()) return error;
    return {};
  }

  // The file's outcome once its requests are done.
  Error outcome(long status) {
    if (status == 404 || status == 410) {
      return {ErrorCode::kNotInSource, shown + ": the server answered " + std::to_string(status)};
    }
    if (status != 200 && status != 206) {
      return {ErrorCode::kUnreachable, shown + ": the server answered " + std::to_string(status)};
    }
    return target.finish(job.result);
  }
};

class HttpSource : public Source {
 public:
  HttpSource(std::unique_ptr<CURLSH, ShareCleanup> share, std::unique_ptr<CURLM, MultiCleanup> multi, std::string url,
             const FetchOptions& options)
      : share_(std::move(share)), multi_(std::move(multi)), url_(std::move(url)), options_(options) {
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
    // What libcurl is given keeps the user information; what is shown, never.
    plain_ = withoutUserInfo(url_);
    shown_ = quotedName(plain_);
    tls_ = startsWithNoCase(url_, "https:");
  }

  const std::string& location() const override { return shown_; }

  Error fetch(const FetchRequest& request, int fd, FetchResult& result) override {
    std::vector<FetchJob> jobs(1);
    jobs[0].request = request;
    jobs[0].fd = fd;
    Error error = fetchAll(jobs, FetchHooks{});
    result = jobs[0].result;
    return error;
  }

  Error fetchAll(std::vector<FetchJob>& jobs, const FetchHooks& hooks) override {
    for (FetchJob& job : jobs) {
      if (Error error = FetchTarget::check(job.request)) {
        job.error = error;
        job.ended = true;
        return error;
      }
    }
    std::vector<std::unique_ptr<Transfer>> running;
    Error failed = runAll(jobs, hooks, running);
    for (const std::unique_ptr<Transfer>& transfer : running) {
      curl_multi_remove_handle(multi_.get(), transfer->handle.get());
    }
    return failed;
  }

 private:
  size_t inFlight() const { return static_cast<size_t>(multiplexed_ ? kMostStreams : kMostConnections); }

  Error runAll(std::vector<FetchJob>& jobs, const FetchHooks& hooks, std::vector<std::unique_ptr<Transfer>>& running) {
    size_t next = 0;
    while (next < jobs.size() || !running.empty()) {
      while (next < jobs.size() && running.size() < inFlight()) {
        FetchJob& job = jobs[next++];
        if (hooks.start) {
          if (Error error = hooks.start(job)) return error;
        }
        const std::string path = std::string("/").append(encodedPath(job.request.name));
        auto transfer =
            std::make_unique<Transfer>(job, url_ + path, quotedName(plain_ + path), options_, running.size() + 1);
        if (Error error = begin(*transfer, transfer->target.position())) return fail(job, error);
        running.push_back(std::move(transfer));
      }
      int active = 0;
      CURLMcode code = curl_multi_perform(multi_.get(), &active);
      if (code != CURLM_OK) return {ErrorCode::kInternal, std::string("libcurl: ") + curl_multi_strerror(code)};
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_.get(), &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto found = std::find_if(running.begin(), running.end(), [&](const std::unique_ptr<Transfer>& transfer) {
          return transfer->handle.get() == message->easy_handle;
        });
        if (found == running.end()) continue;
        std::unique_ptr<Transfer> transfer = std::move(*found);
        running.erase(found);
        const CURLcode result = message->data.result;
        curl_multi_remove_handle(multi_.get(), transfer->handle.get());
        long version = 0;
        if (curl_easy_getinfo(transfer->handle.get(), CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
            version == CURL_HTTP_VERSION_2_0) {
          multiplexed_ = true;
        }
        long status = 0;
        Error error = transfer->ended(result, status);
        if (error.ok() && status == 416 && transfer->target.position() != 0) {
          // The file shrank below the part already held: it is another file now.
          transfer->target.restart();
          if (Error again = begin(*transfer, 0)) return fail(transfer->job, again);
          running.push_back(std::move(transfer));
          continue;
        }
        if (error.ok()) error = transfer->outcome(status);
        transfer->job.ended = true;
        transfer->job.error = error;
        if (error) return error;
        if (hooks.done) {
          if (Error hooked = hooks.done(transfer->job)) return hooked;
        }
      }
      // A transfer that no byte wakes is held to its time limit here too.
      for (const std::unique_ptr<Transfer>& transfer : running) {
        if (Error error = transfer->target.inTime()) return fail(transfer->job, error);
      }
      // Nothing more to start: until a transfer can go on, or a quarter of a second.
      if (!running.empty() && (next == jobs.size() || running.size() >= inFlight())) {
        curl_multi_poll(multi_.get(), nullptr, 0, 250, nullptr);
      }
    }
    return {};
  }

  static Error fail(FetchJob& job, const Error& error) {
    job.ended = true;
    job.error = error;
    return error;
  }

  // Sets the transfer up as a GET from `from` and hands it to the multi handle.
  Error begin(Transfer& transfer, uint64_t from) {
    if (!transfer.handle) transfer.handle.reset(curl_easy_init());
    if (!transfer.handle) return {ErrorCode::kNoMemory, "libcurl cannot make a transfer handle"};
    CURL* handle = transfer.handle.get();
    curl_easy_reset(handle);
    transfer.askedFrom = from;
    transfer.contentRangeStart.reset();
    transfer.begun = false;
    transfer.refused = false;
    transfer.error = {};
    transfer.message[0] = '\0';
    transfer.range = std::to_string(from) + "-";
    const char* allowed = tls_ ? "https" : "http,https";
    // A resumed file's range is of its bytes as they are: identity, since a
    // range of a compressed form would not line up with what is held.
    const bool decode = from == 0;
    bool set = curl_easy_setopt(handle, CURLOPT_URL, transfer.url.c_str()) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_PRIVATE, &transfer) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_SHARE, share_.get()) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_HTTP_VERSION,
                                tls_ ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1) == CURLE_OK &&
               (!tls_ || curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L) == CURLE_OK) &&
               (!decode || curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK) &&
               curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, allowed) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_MAXREDIRS, options_.maxRedirects) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
               (options_.userAgent.empty() ||
                curl_easy_setopt(handle, CURLOPT_USERAGENT, options_.userAgent.c_str()) == CURLE_OK) &&
               (options_.caBundle.empty() ||
                curl_easy_setopt(handle, CURLOPT_CAINFO, options_.caBundle.c_str()) == CURLE_OK) &&
               curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, options_.connectTimeoutMs) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, options_.lowSpeedBytesPerSecond) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, options_.lowSpeedSeconds) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, transfer.message) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::onHeader) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::onBody) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
               (from == 0 || curl_easy_setopt(handle, CURLOPT_RANGE, transfer.range.c_str()) == CURLE_OK);
    if (!set) return {ErrorCode::kInternal, "libcurl refused an option for " + transfer.shown};
    if (curl_multi_add_handle(multi_.get(), handle) != CURLM_OK) {
      return {ErrorCode::kInternal, "libcurl cannot start the transfer of " + transfer.shown};
    }
    return {};
  }

  // Declared first, gone last: the transfers and the multi handle use it.
  std::unique_ptr<CURLSH, ShareCleanup> share_;
  // The connections of the whole run, reused from one file to the next.
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::string url_;
  std::string plain_;  // url_ without its user information
  std::string shown_;
  FetchOptions options_;
  bool tls_ = false;
  bool multiplexed_ = false;  // the server has answered over HTTP/2
};

}  // namespace

Error openHttpSource(const std::string& url, const FetchOptions& options, std::unique_ptr<Source>& source) {
  if (url.find_first_of("?#") != std::string::npos) {
    return {ErrorCode::kInvalidArgument,
            "a release source's URL has no query or fragment: " + quotedName(withoutUserInfo(url))};
  }
  if (!curlReady()) return {ErrorCode::kInternal, "libcurl cannot be set up"};
  std::unique_ptr<CURLSH, ShareCleanup> share(curl_share_init());
  std::unique_ptr<CURLM, MultiCleanup> multi(curl_multi_init());
  if (!share || !multi) return {ErrorCode::kNoMemory, "libcurl cannot make a transfer handle"};
  // One thread uses them, so the share needs no locks.
  bool set = curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK &&
             curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
             curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX) == CURLM_OK &&
             curl_multi_setopt(multi.get(), CURLMOPT_MAX_HOST_CONNECTIONS, kMostConnections) == CURLM_OK &&
             curl_multi_setopt(multi.get(), CURLMOPT_MAXCONNECTS, kMostConnections) == CURLM_OK &&
             curl_multi_setopt(multi.get(), CURLMOPT_MAX_CONCURRENT_STREAMS, kMostStreams) == CURLM_OK;
  if (!set) return {ErrorCode::kInternal, "libcurl refused an option for " + quotedName(withoutUserInfo(url))};
  source = std::make_unique<HttpSource>(std::move(share), std::move(multi), url, options);
  return {};
}

}  // namespace drevix::update
