#include "applier/reconstruct.h"

#include <bzlib.h>
#include <sys/types.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace drevix {
namespace {

struct ReaderCloser {
  void operator()(BZFILE* reader) const {
    int ignored;
    BZ2_bzReadClose(&ignored, reader);
  }
};
using Reader = std::unique_ptr<BZFILE, ReaderCloser>;

// Opens a reader on `file`; on failure tells whether memory was the cause.
Reader openReader(FILE* file, ReconstructResult& failure) {
  int error = BZ_OK;
  BZFILE* reader = BZ2_bzReadOpen(&error, file, 0, 0, nullptr, 0);
  if (error != BZ_OK) {
    if (reader != nullptr) ReaderCloser()(reader);
    failure = error == BZ_MEM_ERROR ? kReconstructNoMemory : kReconstructCannotRead;
    return nullptr;
  }
  return Reader(reader);
}

// One of the three streams: its reader and where its next compressed input
// starts in the shared file. A reader keeps what it fetched beyond what it
// decoded, so resuming at the position after its last fetch is exact.
struct Stream {
  FILE* file;
  Reader reader;
  int64_t resume;

  // Reads exactly `length` decoded bytes into `out`. BZ2_bzRead takes an int
  // count, so a longer run is read in several calls. Any failure but a lack
  // of memory means a damaged or cut-short stream.
  ReconstructResult read(uint8_t* out, int64_t length) {
    while (length > 0) {
      int want = static_cast<int>(std::min<int64_t>(length, INT_MAX));
      fseeko(file, resume, SEEK_SET);
      int error = BZ_OK;
      int got = BZ2_bzRead(&error, reader.get(), out, want);
      resume = ftello(file);
      if (error == BZ_MEM_ERROR) return kReconstructNoMemory;
      if (error != BZ_OK && error != BZ_STREAM_END) return kReconstructCorrupt;
      if (got != want) return kReconstructCorrupt;
      out += got;
      length -= got;
    }
    return kReconstructOk;
  }
};

}  // namespace

void addOldBytes(uint8_t* out, int64_t length, const uint8_t* old, int64_t oldSize, int64_t oldPosition) {
  // Clamp the run to the old content without forming any out-of-range sum:
  // oldPosition may be anywhere in the signed range.
  int64_t begin = 0;
  if (oldPosition < 0) {
    if (oldPosition <= -length) return;
    begin = -oldPosition;
  }
  if (oldPosition >= oldSize) return;
  int64_t end = std::min(length, oldSize - oldPosition);
  const uint8_t* source = old + (oldPosition + begin);
  uint8_t* target = out + begin;
  for (int64_t i = 0, n = end - begin; i < n; ++i) target[i] = static_cast<uint8_t>(target[i] + source[i]);
}


ReconstructResult reconstructNewData(FILE* patch, const uint8_t header[kEntryHeaderSize], const uint8_t* oldContent,
                                     uint8_t* newContent) {
  int64_t oldSize = decodeSignMagnitude64(header + kOldSizeOffset);
  int64_t newSize = decodeSignMagnitude64(header + kNewSizeOffset);
  int64_t controlLength = decodeSignMagnitude64(header + kControlLengthOffset);
  int64_t differenceLength = decodeSignMagnitude64(header + kDifferenceLengthOffset);
  if (oldSize < 0 || newSize < 0 || controlLength < 0 || differenceLength < 0) return kReconstructCorrupt;

  int64_t start = ftello(patch);
  if (start < 0) return kReconstructCannotRead;
  // Stream offsets beyond any file position: the streams cannot be there.
  if (controlLength > INT64_MAX - start || differenceLength > INT64_MAX - start - controlLength) {
    return kReconstructCorrupt;
  }

  ReconstructResult failure = kReconstructCannotRead;
  Stream control{patch, openReader(patch, failure), start};
  if (!control.reader) return failure;
  Stream difference{patch, openReader(patch, failure), start + controlLength};
  if (!difference.reader) return failure;
  Stream extra{patch, openReader(patch, failure), start + controlLength + differenceLength};
  if (!extra.reader) return failure;

  int64_t newPosition = 0;
  int64_t oldPosition = 0;
  while (newPosition < newSize) {
    uint8_t tupleBytes[kControlTupleSize];
    if (ReconstructResult r = control.read(tupleBytes, kControlTupleSize); r != kReconstructOk) return r;
    ControlTuple tuple = decodeControlTuple(tupleBytes);

    if (tuple.addLength < 0 || tuple.addLength > newSize - newPosition) return kReconstructCorrupt;
    if (ReconstructResult r = difference.read(newContent + newPosition, tuple.addLength); r != kReconstructOk) {
      return r;
    }
    addOldBytes(newContent + newPosition, tuple.addLength, oldContent, oldSize, oldPosition);
    newPosition += tuple.addLength;

    if (tuple.extraLength < 0 || tuple.extraLength > newSize - newPosition) return kReconstructCorrupt;
    if (ReconstructResult r = extra.read(newContent + newPosition, tuple.extraLength); r != kReconstructOk) return r;
    newPosition += tuple.extraLength;

    if (__builtin_add_overflow(oldPosition, tuple.addLength, &oldPosition) ||
        __builtin_add_overflow(oldPosition, tuple.oldSeek, &oldPosition)) {
      return kReconstructCorrupt;
    }
  }
  return kReconstructOk;
}

}  // namespace drevix
