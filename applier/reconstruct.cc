/*
 * Rebuilds an entry's new content by finding its control, difference and extra streams, which lie
 * back to back, and letting a TupleRunner draw on all three. reconstructEntry settles the header's
 * lengths, the optional codec descriptor and the stream offsets before it opens a reader, so a bad
 * layout is refused before the sink gets a byte. reconstructNewData runs the same path over memory
 * buffers and folds the errors into its few results.
 */
#include "applier/reconstruct.h"

#include <sys/types.h>

#include "format/codec_descriptor.h"
#include "format/stream_codec.h"

namespace drevix {

Error reconstructEntry(FILE* patch, const uint8_t header[kEntryHeaderSize], OldContent& old, NewSink& sink,
                       bool ownWindows) {
  int64_t newSize = decodeSignMagnitude64(header + kNewSizeOffset);
  int64_t controlLength = decodeSignMagnitude64(header + kControlLengthOffset);
  int64_t differenceLength = decodeSignMagnitude64(header + kDifferenceLengthOffset);
  Error damaged{ErrorCode::kPatchDamaged, "the entry's header gives impossible lengths"};
  // Refused before the file is touched; the offset sums further down also rely on no length being
  // negative.
  if (decodeSignMagnitude64(header + kOldSizeOffset) < 0 || newSize < 0 || controlLength < 0 || differenceLength < 0) {
    return damaged;
  }

  // Taken before the descriptor is read, so a coded entry has to add the descriptor's size to it
  // afterwards.
  int64_t start = ftello(patch);
  if (start < 0) return {ErrorCode::kPatchUnreadable, "cannot tell where the entry's streams start"};
  EntryCodings codings;
  bool coded = hasCodedEntryMagic(header);
  if (coded) {
    uint8_t descriptor[kCodecDescriptorSize];
    EntryLayout layout;
    // A short read has two meanings: a stream error makes the patch unreadable, while a plain end
    // of file means the entry is cut off and so damaged.
    if (std::fread(descriptor, 1, sizeof descriptor, patch) != sizeof descriptor) {
      if (std::ferror(patch)) return {ErrorCode::kPatchUnreadable, "cannot read the entry's codec descriptor"};
      return {ErrorCode::kPatchDamaged, "the entry ends within its codec descriptor"};
    }
    if (Error error = entryLayout(decodeEntryHeader(header), descriptor, layout)) return error;
    codings = layout.codings;
    start += static_cast<int64_t>(kCodecDescriptorSize);
  }
  // Stream offsets beyond any file position: the streams cannot be there.
  if (controlLength > INT64_MAX - start || differenceLength > INT64_MAX - start - controlLength) return damaged;

  // Each stream from its own start: taking turns on `patch`, or each
  // through a window of its own over the same file.
  auto reader = [&](int64_t at, const StreamCoding& coding) {
    return openEntryStream(coding,
                           ownWindows ? StreamPlace::window(fileno(patch), at) : StreamPlace::shared(patch, at), coded);
  };
  StreamReaderPtr control = reader(start, codings[0]);
  StreamReaderPtr difference = reader(start + controlLength, codings[1]);
  // With start 1000, a control length of 40 and a difference length of 300, the readers begin at
  // 1000, 1040 and 1340.
  StreamReaderPtr extra = reader(start + controlLength + differenceLength, codings[2]);
  // Lack of memory and a failed open are told apart here, so that neither passes for damage in the
  // patch. Bad stream content is left for the runner to meet.
  for (const StreamReaderPtr* reader : {&control, &difference, &extra}) {
    if ((*reader)->fault() == StreamReader::Fault::kNoMemory) {
      return {ErrorCode::kNoMemory, "not enough memory to decode the entry's streams"};
    }
    if ((*reader)->fault() == StreamReader::Fault::kCannotOpen) {
      return {ErrorCode::kPatchUnreadable, "cannot start reading the entry's streams"};
    }
  }
  return TupleRunner({*control, *difference, *extra}, newSize, TupleCheck::kLenient).run(&old, sink);
}

ReconstructResult reconstructNewData(FILE* patch, const uint8_t header[kEntryHeaderSize], const uint8_t* oldContent,
                                     uint8_t* newContent) {
  // The size may still be negative here; reconstructEntry refuses such a header before it reads
  // from old.
  OldBytes old(oldContent, decodeSignMagnitude64(header + kOldSizeOffset));
  NewBytes out(newContent);
  Error error = reconstructEntry(patch, header, old, out);
  switch (error.code()) {
    case ErrorCode::kOk: return kReconstructOk;
    case ErrorCode::kNoMemory: return kReconstructNoMemory;
    case ErrorCode::kPatchUnreadable: return kReconstructCannotRead;
    // Any other code counts as corrupt, so an error that callers must tell from damage needs a
    // case of its own above.
    default: return kReconstructCorrupt;
  }
}

}  // namespace drevix
