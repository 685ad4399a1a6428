/*
 * Builds the bytes of one patch entry at the end of a buffer. The public overloads differ in the
 * form of delta they accept, and each goes one of two ways: a plain entry with its streams
 * straight behind the header, or a coded one with a descriptor between them. Both ways reserve the
 * front part, append control, difference and extra in that order, then fill in the header from the
 * measured lengths. Streams compressed beforehand can be handed in to save doing the work twice.
 */
#include "authoring/patchfile/entry_writer.h"

#include <cstring>

#include "authoring/delta/delta_layout.h"
#include "common/stdio_file.h"
#include "format/codec_descriptor.h"
#include "format/stream_codec.h"

namespace drevix {

// The extra stream's length has no parameter, as a reader derives it from the other three. `coded`
// keeps its default, and a coded entry's writer sets it afterwards.
EntryHeader entryHeaderFor(const EntryIdentity& identity, int64_t controlLength, int64_t differenceLength,
                           int64_t payloadLength) {
  EntryHeader header;
  header.oldDigest = identity.oldDigest;
  header.newDigest = identity.newDigest;
  header.oldSize = static_cast<int64_t>(identity.oldSize);
  header.newSize = static_cast<int64_t>(identity.newSize);
  header.newTime = identity.newTime;
  header.controlLength = controlLength;
  header.differenceLength = differenceLength;
  header.payloadLength = payloadLength;
  return header;
}

namespace {

// Appends `stream` when it was compressed already, else what `compress`
// appends.
template <typename Compress>
Error appendStream(const std::vector<uint8_t>* stream, Compress compress, std::vector<uint8_t>& out) {
  // An empty vector counts as not compressed yet, so a caller can hand in some of the streams and
  // leave the rest empty.
  if (!stream || stream->empty()) return compress();
  out.insert(out.end(), stream->begin(), stream->end());
  return {};
}

// Appends header and payload; `difference` appends the difference stream.
// Streams in `ready` are taken as they are.
template <typename AppendDifference>
Error writeStreams(const EntryIdentity& identity, const std::vector<ControlTuple>& tuples,
                   AppendDifference appendDifference, const std::vector<uint8_t>& extra, std::vector<uint8_t>& out,
                   const CompressedStreams* ready = nullptr) {
  // Header first with the lengths zero; they are filled in once measured.
  size_t start = out.size();
  out.resize(start + kEntryHeaderSize);

  Error error = appendStream(ready ? &ready->control : nullptr, [&] {
    // Encoding happens inside the callback, so the tuples are not encoded when a ready control
    // stream is used.
    std::vector<uint8_t> control = encodeControlStream(tuples);
    return compressStream(kEntryStreamCodec, control.data(), control.size(), out);
  }, out);
  if (error) return error;
  size_t afterControl = out.size();
  error = appendStream(ready ? &ready->difference : nullptr, appendDifference, out);
  if (error) return error;
  size_t afterDifference = out.size();
  error = appendStream(
      ready ? &ready->extra : nullptr,
      [&] { return compressStream(kEntryStreamCodec, extra.data(), extra.size(), out); }, out);
  if (error) return error;

  size_t payloadStart = start + kEntryHeaderSize;
  // Each length is the distance between two marks. With an 88-byte header at 0 and marks at 188,
  // 488 and 1088, control is 100, difference 300 and payload 1000, which leaves 600 for extra.
  EntryHeader header = entryHeaderFor(identity, static_cast<int64_t>(afterControl - payloadStart),
                                      static_cast<int64_t>(afterDifference - afterControl),
                                      static_cast<int64_t>(out.size() - payloadStart));
  encodeEntryHeader(header, out.data() + start);
  return {};
}

// A coded entry: header, descriptor, then each stream in the codec of
// `choice` that makes it smallest. Streams in `ready` are bzip2's
// candidates as they are.
Error writeCoded(const EntryIdentity& identity, const std::vector<ControlTuple>& tuples,
                 const std::vector<uint8_t>& difference, const std::vector<uint8_t>& extra,
                 const CodecChoice& choice, std::vector<uint8_t>& out, const CompressedStreams* ready = nullptr) {
  size_t start = out.size();
  out.resize(start + kEntryHeaderSize + kCodecDescriptorSize);
  // Needed even when a ready bzip2 stream exists, because the other codecs are tried on the raw
  // bytes.
  std::vector<uint8_t> control = encodeControlStream(tuples);
  EntryCodings codings;
  size_t ends[3];
  const std::vector<uint8_t>* raw[3] = {&control, &difference, &extra};
  const std::vector<uint8_t>* bzip2[3] = {ready ? &ready->control : nullptr, ready ? &ready->difference : nullptr,
                                          ready ? &ready->extra : nullptr};
  const StreamKind kinds[3] = {StreamKind::kControl, StreamKind::kDifference, StreamKind::kExtra};
  // The order of the three arrays is the order of the streams in the entry and of their codings in
  // the descriptor, so they must change together.
  for (size_t i = 0; i < 3; ++i) {
    if (Error error = compressChosen(choice, kinds[i], raw[i]->data(), raw[i]->size(), bzip2[i], out, codings[i])) {
      return error;
    }
    ends[i] = out.size();
  }
  size_t streamsStart = start + kEntryHeaderSize + kCodecDescriptorSize;
  // Control is measured from behind the descriptor, but the payload from behind the header. The
  // descriptor thus counts as payload, which is why extraLength subtracts it.
  EntryHeader header = entryHeaderFor(identity, static_cast<int64_t>(ends[0] - streamsStart),
                                      static_cast<int64_t>(ends[1] - ends[0]),
                                      static_cast<int64_t>(out.size() - start - kEntryHeaderSize));
  header.coded = true;
  encodeEntryHeader(header, out.data() + start);
  // Written last because the codings are known only once each stream has been compressed.
  encodeCodecDescriptor(codings, out.data() + start + kEntryHeaderSize);
  return {};
}

// The bytes of a whole bzip2 stream held in memory.
Error decodeBzip2(const std::vector<uint8_t>& stream, std::vector<uint8_t>& bytes) {
  // The cast only satisfies fmemopen's signature: the mode "rb" reads and does not write to the
  // buffer.
  FilePtr file(fmemopen(const_cast<uint8_t*>(stream.data()), stream.size(), "rb"));
  if (!file) return {ErrorCode::kInternal, "cannot read back the difference stream"};
  StreamReaderPtr reader = openStreamReader(StreamCodec::kBzip2, StreamPlace::shared(file.get(), 0));
  std::vector<uint8_t> piece(1 << 20);
  for (size_t got; (got = reader->read(piece.data(), piece.size())) > 0;) bytes.insert(bytes.end(), piece.data(), piece.data() + got);
  // A read of zero ends the loop both at the end of the stream and on an error, and complete()
  // tells the two apart.
  if (!reader->complete()) return {ErrorCode::kInternal, "cannot read back the difference stream: " + reader->error()};
  return {};
}

}  // namespace

Error writeEntry(const EntryIdentity& identity, const Delta& delta, std::vector<uint8_t>& out,
                 const CodecChoice& choice) {
  if (choice.coded()) return writeCoded(identity, delta.tuples, delta.difference, delta.extra, choice, out);
  return writeStreams(
      identity, delta.tuples,
      [&] { return compressStream(kEntryStreamCodec, delta.difference.data(), delta.difference.size(), out); },
      delta.extra, out);
}

Error writeEntry(const EntryIdentity& identity, const ContentPair& pair, const std::vector<Run>& path,
                 std::vector<uint8_t>& out, const CompressedStreams* ready, const CodecChoice& choice) {
  if (choice.coded()) {
    // Choosing a codec needs the raw difference bytes, so here they are all laid out in memory.
    // The plain way below leaves them out and makes them while compressing.
    Delta whole = deltaOf(pair, path, /*withDifferences=*/true);
    return writeCoded(identity, whole.tuples, whole.difference, whole.extra, choice, out, ready);
  }
  Delta rest = deltaOf(pair, path, /*withDifferences=*/false);
  return writeStreams(
      identity, rest.tuples, [&] { return compressDifferences(pair, path, out); }, rest.extra, out, ready);
}

Error writeEntry(const EntryIdentity& identity, const StreamedDelta& delta, std::vector<uint8_t>& out,
                 const CodecChoice& choice) {
  if (choice.coded()) {
    // The difference stream was made in bzip2 as it came; another codec
    // needs its bytes back.
    std::vector<uint8_t> difference;
    CompressedStreams ready;
    // Control and extra stay empty in `ready`, so no finished stream is offered for them. The
    // difference is offered only when the choice allows bzip2, but it is decoded below in either
    // case.
    if (choice.allows(StreamCodec::kBzip2)) ready.difference = delta.compressedDifference;
    if (Error error = decodeBzip2(delta.compressedDifference, difference)) return error;
    return writeCoded(identity, delta.tuples, difference, delta.extra, choice, out, &ready);
  }
  return writeStreams(
      identity, delta.tuples,
      [&] {
        // The stream is copied as it came, so this step has no way to report a failure and returns
        // an empty Error.
        out.insert(out.end(), delta.compressedDifference.begin(), delta.compressedDifference.end());
        return Error();
      },
      delta.extra, out);
}

std::vector<uint8_t> patchFileHeader(uint64_t entryCount) {
  std::vector<uint8_t> bytes(kPatchFileHeaderSize);
  encodeFileHeader(entryCount, bytes.data());
  return bytes;
}

}  // namespace drevix
