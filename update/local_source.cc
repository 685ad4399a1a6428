/*
 * Serves a release from a folder on this machine. openLocalSource opens the folder once, and the
 * source keeps that descriptor, so each fetch looks up its name relative to it and not through the
 * folder's path again. A fetch checks the request, opens the file beneath the folder, then passes
 * its bytes piece by piece to a FetchTarget, which tracks the position and gives the result at the
 * end.
 */
#include "update/local_source.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/error.h"
#include "common/name_text.h"
#include "common/unique_fd.h"
#include "update/fetch_target.h"

namespace drevix::update {
namespace {

constexpr size_t kPiece = 1 << 16;

// Opens `name` below `dir` only: neither a link nor ".." may lead out of
// the source's folder. Non-blocking, so that a FIFO put there cannot hang
// the read; that it is a regular file is checked after.
int openBeneath(int dir, const std::string& name) {
  open_how how{};
  how.flags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // openat2 gives EAGAIN when a rename or mount elsewhere keeps the kernel from proving that a
  // ".." stayed beneath `dir`; trying again is the documented answer.
  for (;;) {
    long fd = syscall(SYS_openat2, dir, name.c_str(), &how, sizeof how);
    if (fd >= 0 || errno != EAGAIN) return static_cast<int>(fd);
  }
}

class LocalSource : public Source {
 public:
  LocalSource(UniqueFd dir, std::string location, const FetchOptions& options)
      : dir_(std::move(dir)), location_(std::move(location)), shown_(quotedName(location_)), options_(options) {}

  const std::string& location() const override { return shown_; }

  Error fetch(const FetchRequest& request, int fd, FetchResult& result) override {
    if (Error error = FetchTarget::check(request)) return error;
    // Built before the open, so that no string work comes between a failing call and the use of
    // errno.
    const std::string shown = quotedName(location_ + "/" + request.name);
    UniqueFd file(openBeneath(dir_.get(), request.name));
    if (!file) {
      // EXDEV is how RESOLVE_BENEATH refuses a path that leads out, so such a name counts as
      // absent from the source, not as a source that cannot be reached.
      if (errno == ENOENT || errno == ENOTDIR || errno == EXDEV || errno == ELOOP) {
        return errnoError(ErrorCode::kNotInSource, "cannot open", shown);
      }
      return errnoError(ErrorCode::kUnreachable, "cannot open", shown);
    }
    struct stat status;
    if (fstat(file.get(), &status) != 0) return errnoError(ErrorCode::kUnreachable, "cannot read", shown);
    if (!S_ISREG(status.st_mode)) return {ErrorCode::kNotInSource, shown + " is not a regular file"};
    FetchTarget target(request, fd, shown, options_);
    // The file was replaced since the earlier read stopped: start again.
    if (static_cast<uint64_t>(status.st_size) < request.resumeFrom) target.restart();
    std::vector<uint8_t> piece(kPiece);
    for (;;) {
      // Reading at the target's position needs no seek after a resume or restart.
      ssize_t got = pread(file.get(), piece.data(), piece.size(), static_cast<off_t>(target.position()));
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return errnoError(ErrorCode::kUnreachable, "cannot read", shown);
      // End of file ends the loop, not the size fstat gave. With resumeFrom equal to the file's
      // size, the first read already gets 0.
      if (got == 0) return target.finish(result);
      if (Error error = target.take(piece.data(), static_cast<size_t>(got))) return error;
    }
  }

 private:
  UniqueFd dir_;
  // Must stay declared before shown_, whose initializer reads it.
  std::string location_;
  std::string shown_;
  FetchOptions options_;
};

}  // namespace

Error openLocalSource(const std::string& folder, const std::string& location, const FetchOptions& options,
                      std::unique_ptr<Source>& source) {
  const std::string shown = quotedName(location);
  UniqueFd dir(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return errnoError(ErrorCode::kUnreachable, "cannot open the release source", shown);
  source = std::make_unique<LocalSource>(std::move(dir), location, options);
  return {};
}

}  // namespace drevix::update
