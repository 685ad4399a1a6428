#include "update/http_source.h"

#include <curl/curl.h>

#include <cerrno>
#include <cstring>
#include <optional>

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

// One GET of one file, from the callbacks' point of view.
struct Transfer {
  CURL* handle;
  FetchTarget& target;
  uint64_t askedFrom;  // where the range asked for starts; 0 without a range
  std::optional<uint64_t> contentRangeStart;
  bool begun = false;
  bool refused = false;  // a status that is not the file's; the body is not read
  Error error;

  // The first body byte is here, or the body ended empty: the status says
  // how the body lines up with the file.
  bool begin() {
    begun = true;
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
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
};

class HttpSource : public Source {
 public:
  HttpSource(CurlHandle handle, std::string url, const FetchOptions& options)
      : handle_(std::move(handle)), url_(std::move(url)), options_(options) {
    while (!url_.empty() && url_.back() == '/') url_.pop_back();
    // What libcurl is given keeps the user information; what is shown, never.
    plain_ = withoutUserInfo(url_);
    shown_ = quotedName(plain_);
  }

  const std::string& location() const override { return shown_; }

  Error fetch(const FetchRequest& request, int fd, FetchResult& result) override {
    if (Error error = FetchTarget::check(request)) return error;
    const std::string path = std::string("/").append(encodedPath(request.name));
    const std::string url = url_ + path, shown = quotedName(plain_ + path);
    FetchTarget target(request, fd, shown, options_);
    long status = 0;
    Error error = get(url, shown, target, target.position(), status);
    if (error.ok() && status == 416 && target.position() != 0) {
      // The file shrank below the part already held: it is another file now.
      target.restart();
      error = get(url, shown, target, 0, status);
    }
    if (error) return error;
    if (status == 404 || status == 410) {
      return {ErrorCode::kNotInSource, shown + ": the server answered " + std::to_string(status)};
    }
    if (status != 200 && status != 206) {
      return {ErrorCode::kUnreachable, shown + ": the server answered " + std::to_string(status)};
    }
    return target.finish(result);
  }

 private:
  Error get(const std::string& url, const std::string& shown, FetchTarget& target, uint64_t from, long& status) {
    CURL* handle = handle_.get();
    curl_easy_reset(handle);  // keeps the open connections
    Transfer transfer{handle, target, from, std::nullopt, false, false, {}};
    char message[CURL_ERROR_SIZE] = "";
    std::string range = std::to_string(from) + "-";
    const char* allowed = startsWithNoCase(url_, "https:") ? "https" : "http,https";
    bool set = curl_easy_setopt(handle, CURLOPT_URL, url.c_str()) == CURLE_OK &&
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
               curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, message) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, &Transfer::onHeader) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Transfer::onBody) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, &Transfer::onProgress) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer) == CURLE_OK &&
               curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
               (from == 0 || curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str()) == CURLE_OK);
    if (!set) return {ErrorCode::kInternal, "libcurl refused an option for " + shown};
    CURLcode code = curl_easy_perform(handle);
    if (!transfer.error.ok()) return transfer.error;
    if (code != CURLE_OK && !transfer.refused) {
      std::string why = message[0] != '\0' ? message : curl_easy_strerror(code);
      if (!why.empty() && why.back() == '\n') why.pop_back();
      return {ErrorCode::kUnreachable, shown + ": " + quotedName(why)};
    }
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (!transfer.begun && !transfer.begin() && !transfer.error.ok()) return transfer.error;
    return {};
  }

  CurlHandle handle_;
  std::string url_;
  std::string plain_;  // url_ without its user information
  std::string shown_;
  FetchOptions options_;
};

}  // namespace

Error openHttpSource(const std::string& url, const FetchOptions& options, std::unique_ptr<Source>& source) {
  if (url.find_first_of("?#") != std::string::npos) {
    return {ErrorCode::kInvalidArgument,
            "a release source's URL has no query or fragment: " + quotedName(withoutUserInfo(url))};
  }
  if (!curlReady()) return {ErrorCode::kInternal, "libcurl cannot be set up"};
  CurlHandle handle(curl_easy_init());
  if (!handle) return {ErrorCode::kNoMemory, "libcurl cannot make a transfer handle"};
  source = std::make_unique<HttpSource>(std::move(handle), url, options);
  return {};
}

}  // namespace drevix::update
