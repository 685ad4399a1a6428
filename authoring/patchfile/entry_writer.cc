#include "authoring/patchfile/entry_writer.h"

#include <cstring>

#include "authoring/delta/delta_layout.h"
#include "format/stream_codec.h"

namespace drevix {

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
  EntryHeader header = entryHeaderFor(identity, static_cast<int64_t>(afterControl - payloadStart),
                                      static_cast<int64_t>(afterDifference - afterControl),
                                      static_cast<int64_t>(out.size() - payloadStart));
  encodeEntryHeader(header, out.data() + start);
  return {};
}

}  // namespace

Error writeEntry(const EntryIdentity& identity, const Delta& delta, std::vector<uint8_t>& out) {
  return writeStreams(
      identity, delta.tuples,
      [&] { return compressStream(kEntryStreamCodec, delta.difference.data(), delta.difference.size(), out); },
      delta.extra, out);
}

Error writeEntry(const EntryIdentity& identity, const ContentPair& pair, const std::vector<Run>& path,
                 std::vector<uint8_t>& out, const CompressedStreams* ready) {
  Delta rest = deltaOf(pair, path, /*withDifferences=*/false);
  return writeStreams(
      identity, rest.tuples, [&] { return compressDifferences(pair, path, out); }, rest.extra, out, ready);
}

Error writeEntry(const EntryIdentity& identity, const StreamedDelta& delta, std::vector<uint8_t>& out) {
  return writeStreams(
      identity, delta.tuples,
      [&] {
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
