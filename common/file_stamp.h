// A file's stamp: what changes when the file is replaced or written.
#ifndef DREVIX_COMMON_FILE_STAMP_H_
#define DREVIX_COMMON_FILE_STAMP_H_

#include <sys/stat.h>

#include "drevix/drevix.h"

namespace drevix {

FileStamp stampOf(const struct stat& status);

}  // namespace drevix

#endif  // DREVIX_COMMON_FILE_STAMP_H_
