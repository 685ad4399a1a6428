/*
 * Turns an entry header and the file's current position into three stream offsets, then lets the
 * tuple runner merge those streams with the old content into the caller's buffer. Header fields
 * are checked before any offset is computed from them. The runner's errors are folded into the
 * result codes, where everything but lack of memory counts as corrupt.
 */
#include "applier/reconstruct.h"

#include <sys/types.h>

#include "format/bzip2_reader.h"
#include "format/tuple_runner.h"

namespace drevix {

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

  // The three streams take turns on the one file, each from its own start.
  Bzip2Reader control(patch, start);
  // With start 1000, control length 40 and difference length 50, the difference stream begins at
  // 1040 and the extra stream at 1090.
  Bzip2Reader difference(patch, start + controlLength);
  Bzip2Reader extra(patch, start + controlLength + differenceLength);
  // Checked before the run, whose other errors would all come out as corrupt.
  for (const Bzip2Reader* reader : {&control, &difference, &extra}) {
    if (reader->fault() == Bzip2Reader::Fault::kNoMemory) return kReconstructNoMemory;
    if (reader->fault() == Bzip2Reader::Fault::kCannotOpen) return kReconstructCannotRead;
  }
  OldBytes old(oldContent, oldSize);
  NewBytes out(newContent);
  Error error = TupleRunner({control, difference, extra}, newSize, TupleCheck::kLenient).run(&old, out);
  switch (error.code()) {
    case ErrorCode::kOk: return kReconstructOk;
    case ErrorCode::kNoMemory: return kReconstructNoMemory;
    default: return kReconstructCorrupt;
  }
}

}  // namespace drevix
