// A release source on a local file system.
#ifndef DREVIX_UPDATE_LOCAL_SOURCE_H_
#define DREVIX_UPDATE_LOCAL_SOURCE_H_

#include <memory>
#include <string>

#include "drevix/errors.h"
#include "update/fetch.h"

namespace drevix::update {

// The folder at `folder`; `location` is how the caller named it.
Error openLocalSource(const std::string& folder, const std::string& location, const FetchOptions& options,
                      std::unique_ptr<Source>& source);

}  // namespace drevix::update

#endif  // DREVIX_UPDATE_LOCAL_SOURCE_H_
