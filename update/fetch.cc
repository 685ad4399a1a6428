#include "update/fetch.h"

#include <algorithm>

#include "common/name_text.h"
#include "update/http_source.h"
#include "update/local_source.h"

namespace drevix::update {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The local path of a file:// URL: an empty host or "localhost", then an
// absolute path, percent-decoded. Empty when it is not one.
std::string pathOfFileUrl(const std::string& url) {
  std::string rest = url.substr(7);
  if (rest.compare(0, 9, "localhost") == 0) rest.erase(0, 9);
  if (rest.empty() || rest[0] != '/' || rest.find_first_of("?#") != std::string::npos) return {};
  std::string path;
  for (size_t at = 0; at < rest.size(); ++at) {
    if (rest[at] != '%') {
      path += rest[at];
      continue;
    }
    int high = at + 2 < rest.size() ? hexValue(rest[at + 1]) : -1;
    int low = high >= 0 ? hexValue(rest[at + 2]) : -1;
    if (low < 0 || (high == 0 && low == 0)) return {};
    path += static_cast<char>(high * 16 + low);
    at += 2;
  }
  return path;
}

bool hasScheme(const std::string& location, const char* scheme) {
  size_t length = std::char_traits<char>::length(scheme);
  if (location.size() < length) return false;
  for (size_t at = 0; at < length; ++at) {
    char c = location[at];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != scheme[at]) return false;
  }
  return true;
}

}  // namespace

std::string withoutUserInfo(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos) return url;
  const size_t start = scheme + 3;
  const size_t end = std::min(url.find_first_of("/?#", start), url.size());
  const size_t at = url.rfind('@', end == start ? start : end - 1);
  if (at == std::string::npos || at < start) return url;
  return url.substr(0, start) + url.substr(at + 1);
}

Error cancelCheck(const std::atomic<bool>* cancel) {
  if (cancel == nullptr || !cancel->load(std::memory_order_relaxed)) return {};
  return {ErrorCode::kCancelled, "the update was cancelled"};
}

Error Source::fetchAll(std::vector<FetchJob>& jobs, const FetchHooks& hooks) {
  for (FetchJob& job : jobs) {
    if (hooks.start) {
      if (Error error = hooks.start(job)) return error;
    }
    job.error = fetch(job.request, job.fd, job.result);
    job.ended = true;
    if (job.error) return job.error;
    if (hooks.done) {
      if (Error error = hooks.done(job)) return error;
    }
  }
  return {};
}

Error openSource(const std::string& location, const FetchOptions& options, std::unique_ptr<Source>& source) {
  if (hasScheme(location, "http://") || hasScheme(location, "https://")) {
    return openHttpSource(location, options, source);
  }
  const std::string shown = quotedName(withoutUserInfo(location));
  if (hasScheme(location, "file://")) {
    std::string path = pathOfFileUrl(location);
    if (path.empty()) return {ErrorCode::kInvalidArgument, "not a usable file:// URL: " + shown};
    return openLocalSource(path, withoutUserInfo(location), options, source);
  }
  if (location.find("://") != std::string::npos) {
    return {ErrorCode::kInvalidArgument, "a release source is a folder or an http, https or file URL: " + shown};
  }
  if (location.empty()) return {ErrorCode::kInvalidArgument, "the release source is empty"};
  return openLocalSource(location, location, options, source);
}

}  // namespace drevix::update
