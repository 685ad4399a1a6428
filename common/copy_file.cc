/*
 * Copies bytes between two descriptors in two stages that share one Progress. copyInKernel takes
 * the copy as far as copy_file_range will go, then copyByReading carries on from the same counts
 * through a buffer of its own. A watched copy skips the first stage, because the kernel's copy
 * never brings the bytes into this process. Progress moves on only by what reached the
 * destination, so the count handed back holds after a failure too.
 */
#include "common/copy_file.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "common/error.h"

namespace drevix {
namespace {

constexpr size_t kPiece = size_t{1} << 16;
constexpr size_t kRangePiece = kPiece * 16;

// Where a copy stands: what is left and where each end is.
struct Progress {
  const CopyRequest& request;
  uint64_t left;
  uint64_t done = 0;

  bool positioned(uint64_t offset) const { return offset != kAtPosition; }
  // A positioned offset, moved on by what was done; false past off_t.
  bool at(uint64_t offset, off_t& out) const {
    // Subtracting before comparing keeps the sum from wrapping. With an offset of INT64_MAX - 10,
    // a done of 10 still fits and 11 is refused.
    if (offset > static_cast<uint64_t>(INT64_MAX) || done > static_cast<uint64_t>(INT64_MAX) - offset) return false;
    out = static_cast<off_t>(offset + done);
    return true;
  }
  // The minimum is taken in 64 bits, before narrowing. With 100000 left and a piece of 65536, the
  // calls ask for 65536 and then 34464.
  size_t want(size_t piece) const { return static_cast<size_t>(std::min<uint64_t>(left, piece)); }
  void moved(size_t size) {
    done += size;
    // kToTheEnd is a mark and not a count, so it stays as it is and the loops run until the source
    // ends.
    if (left != kToTheEnd) left -= size;
  }
};

Error readFailure(const CopyRequest& request) {
  return {request.unreadable, request.readAction + ": " + std::strerror(errno)};
}

Error writeFailure(const CopyRequest& request) {
  bool full = errno == ENOSPC || errno == EDQUOT;
  return {full ? ErrorCode::kNoSpace : ErrorCode::kCannotWrite, request.writeAction + ": " + std::strerror(errno)};
}

Error endedEarly(const CopyRequest& request) { return {request.unreadable, request.endedEarly}; }

// The kernel's copy, as far as it goes. Returns an error only for a full
// disk; anything else leaves the rest to read and write.
Error copyInKernel(Progress& progress) {
  const CopyRequest& request = progress.request;
  while (progress.left > 0) {
    off_t fromAt = 0, toAt = 0;
    if ((progress.positioned(request.fromOffset) && !progress.at(request.fromOffset, fromAt)) ||
        (progress.positioned(request.toOffset) && !progress.at(request.toOffset, toAt))) {
      // No error yet: copyByReading meets the same offset, and takes it as the source's end or as
      // a failed write.
      return {};
    }
    // A null pointer makes the kernel use and move the descriptor's own position. The local
    // offsets are worked out anew from Progress each round, so a short copy needs no other care.
    ssize_t copied = copy_file_range(request.from, progress.positioned(request.fromOffset) ? &fromAt : nullptr,
                                     request.to, progress.positioned(request.toOffset) ? &toAt : nullptr,
                                     progress.want(kRangePiece), 0);
    // Nothing copied: the end, or a file (in /proc, say) that the kernel
    // cannot copy; the reads tell which.
    if (copied == 0) return {};
    if (copied > 0) {
      progress.moved(static_cast<size_t>(copied));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == ENOSPC || errno == EDQUOT) return writeFailure(request);
    return {};
  }
  return {};
}

Error writePiece(Progress& progress, const uint8_t* data, size_t size) {
  const CopyRequest& request = progress.request;
  while (size > 0) {
    ssize_t put;
    if (progress.positioned(request.toOffset)) {
      off_t at = 0;
      if (!progress.at(request.toOffset, at)) {
        // No system call has failed here, so errno is set for writeFailure to describe.
        errno = EFBIG;
        return writeFailure(request);
      }
      put = pwrite(request.to, data, size, at);
    } else {
      put = write(request.to, data, size);
    }
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return writeFailure(request);
    if (put == 0) {
      // A write that takes nothing would repeat forever, so it counts as a full disk.
      errno = ENOSPC;
      return writeFailure(request);
    }
    progress.moved(static_cast<size_t>(put));
    data += put;
    size -= static_cast<size_t>(put);
  }
  return {};
}

Error copyByReading(Progress& progress) {
  const CopyRequest& request = progress.request;
  std::vector<uint8_t> piece(kPiece);
  while (progress.left > 0) {
    size_t want = progress.want(piece.size());
    ssize_t got;
    if (progress.positioned(request.fromOffset)) {
      off_t at = 0;
      got = progress.at(request.fromOffset, at) ? pread(request.from, piece.data(), want, at) : 0;
    } else {
      got = read(request.from, piece.data(), want);
    }
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return readFailure(request);
    if (got == 0) return request.length == kToTheEnd ? Error() : endedEarly(request);
    // The watcher sees a piece before it is written, so after a failed write it may have seen more
    // than was counted as copied.
    if (request.watch) request.watch(piece.data(), static_cast<size_t>(got));
    if (Error error = writePiece(progress, piece.data(), static_cast<size_t>(got))) return error;
  }
  return {};
}

}  // namespace

Error copyBytes(const CopyRequest& request, uint64_t* copied) {
  Progress progress{request, request.length};
  Error error;
  if (!request.watch) error = copyInKernel(progress);
  // This also runs after a kernel copy that met no error: with nothing left its loop does not
  // start, and otherwise its reads find out whether the source has ended.
  if (!error) error = copyByReading(progress);
  if (copied) *copied = progress.done;
  return error;
}

}  // namespace drevix
