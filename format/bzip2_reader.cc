/*
 * Decodes one bzip2 stream piece by piece, either from a file shared with other readers or through
 * a window of the reader's own over a descriptor. The constructors settle the place and open
 * starts the library's reader; read then fills the caller's buffer until the stream ends or fails.
 * Once status_ has left BZ_OK, further reads return 0, and fault and error work out their answers
 * from it and the flags.
 */
#include "format/bzip2_reader.h"

#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <new>

#include "format/windowed_file.h"

namespace drevix {
namespace {

constexpr size_t kRegionWindow = 65536;

}  // namespace

Bzip2Reader::Bzip2Reader(FILE* file, int64_t start) : file_(file), resume_(start) { open(); }

// regionEnd_ stays -1 here, so bytes behind the stream are not looked for.
Bzip2Reader::Bzip2Reader(int fd, int64_t start) : resume_(start) {
  window_ = openWindowedFile(fd, 1, kRegionWindow);
  file_ = window_.get();
  open();
}

Bzip2Reader::Bzip2Reader(int fd, uint64_t start, uint64_t length) {
  // Compared by subtraction, so that start + length cannot wrap; the sum then also fits the signed
  // offsets below.
  if (start > static_cast<uint64_t>(INT64_MAX) || length > static_cast<uint64_t>(INT64_MAX) - start) {
    readFault_ = {ErrorCode::kPatchUnreadable, "offset beyond the end of the file"};
    status_ = BZ_IO_ERROR;
    return;
  }
  resume_ = static_cast<int64_t>(start);
  regionEnd_ = static_cast<int64_t>(start + length);
  window_ = openWindowedFile(fd, 1, kRegionWindow, start + length, &readFault_);
  file_ = window_.get();
  open();
}

Bzip2Reader::~Bzip2Reader() {
  int ignored;
  // This ends the decoder only and leaves the FILE open, as a shared one is still in use by
  // others.
  if (reader_ != nullptr) BZ2_bzReadClose(&ignored, reader_);
}

void Bzip2Reader::open() {
  int status = BZ_OK;
  // A file of the reader's own stays where its last read left it.
  // Not tested: a failed positioning shows as a failed or short read.
  if (window_) fseeko(file_, resume_, SEEK_SET);
  if (file_ != nullptr) reader_ = BZ2_bzReadOpen(&status, file_, 0, 0, nullptr, 0);
  if (reader_ != nullptr && status == BZ_OK) return;
  if (reader_ != nullptr) {
    int ignored;
    BZ2_bzReadClose(&ignored, reader_);
    reader_ = nullptr;
  }
  openFailed_ = true;
  status_ = file_ == nullptr ? BZ_MEM_ERROR : status;  // without a window, memory ran out
  // Without a reader the status must not stay BZ_OK, or read would go on and hand the library a
  // null reader.
  if (status_ == BZ_OK) status_ = BZ_CONFIG_ERROR;
}

size_t Bzip2Reader::read(uint8_t* out, size_t size) {
  size_t done = 0;
  // BZ2_bzRead takes an int count, so a longer piece is read in several.
  while (done < size && goesOn()) {
    int want = static_cast<int>(std::min<size_t>(size - done, INT_MAX));
    if (!window_) fseeko(file_, resume_, SEEK_SET);
    int status = BZ_OK;
    int got = BZ2_bzRead(&status, reader_, out + done, want);
    if (!window_) resume_ = ftello(file_);
    if (status != BZ_OK && status != BZ_STREAM_END) {
      // The bytes of earlier rounds still count; the failing call adds none.
      status_ = status;
      break;
    }
    done += static_cast<size_t>(got);
    if (status == BZ_STREAM_END) noteEnd();
  }
  return done;
}

void Bzip2Reader::noteEnd() {
  status_ = BZ_STREAM_END;
  ended_ = true;
  if (regionEnd_ < 0) return;
  resume_ = ftello(file_);
  int ignored;
  void* unused = nullptr;
  int unusedLength = 0;
  // The library hands over its unused input only after it has reported the stream's end, as it has
  // here. Surplus bytes can be in two places: fetched already but not decoded, or still in the
  // file before regionEnd_. With a 60-byte stream in a 61-byte region, one fetch takes all 61 and
  // leaves one unused.
  BZ2_bzReadGetUnused(&ignored, reader_, &unused, &unusedLength);
  trailing_ = unusedLength > 0 || resume_ < regionEnd_;
}

Bzip2Reader::Fault Bzip2Reader::fault() const {
  // Trailing bytes count as damage although the stream itself ended well, so complete() is false
  // for them too.
  if (readFault_ || trailing_) return Fault::kDamaged;
  if (openFailed_) return status_ == BZ_MEM_ERROR ? Fault::kNoMemory : Fault::kCannotOpen;
  switch (status_) {
    case BZ_OK:
    case BZ_STREAM_END: return Fault::kNone;
    case BZ_MEM_ERROR: return Fault::kNoMemory;
    default: return Fault::kDamaged;
  }
}

std::string Bzip2Reader::error() const {
  if (readFault_) return "cannot be read: " + readFault_.detail();
  if (openFailed_) return "cannot start bzip2 decoding";
  if (trailing_) return "bytes follow the end of the bzip2 stream";
  switch (status_) {
    case BZ_OK:
    case BZ_STREAM_END: return {};
    case BZ_DATA_ERROR_MAGIC: return "does not begin with a bzip2 stream header";
    case BZ_DATA_ERROR: return "bzip2 data is damaged";
    case BZ_MEM_ERROR: return "not enough memory to decode";
    case BZ_UNEXPECTED_EOF: return "bzip2 stream is cut short";
    default: return "bzip2 decoding failed";
  }
}

StreamReaderPtr openBzip2Reader(const StreamPlace& place, const StreamParams&) {
  switch (place.kind) {
    case StreamPlace::Kind::kShared: return StreamReaderPtr(new (std::nothrow) Bzip2Reader(place.file, place.start));
    case StreamPlace::Kind::kWindow: return StreamReaderPtr(new (std::nothrow) Bzip2Reader(place.fd, place.start));
    case StreamPlace::Kind::kRegion:
      return StreamReaderPtr(new (std::nothrow) Bzip2Reader(place.fd, place.regionStart, place.regionLength));
  }
  return nullptr;
}

}  // namespace drevix
