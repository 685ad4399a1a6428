// A release source served over HTTP or HTTPS, read with libcurl.
#ifndef DREVIX_UPDATE_HTTP_SOURCE_H_
#define DREVIX_UPDATE_HTTP_SOURCE_H_

#include <memory>
#include <string>

#include "drevix/errors.h"
#include "update/fetch.h"

namespace drevix::update {

// `url` is the release folder's http:// or https:// URL, without a query
// or a fragment; the files' names are appended to it.
Error openHttpSource(const std::string& url, const FetchOptions& options, std::unique_ptr<Source>& source);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_HTTP_SOURCE_H_
