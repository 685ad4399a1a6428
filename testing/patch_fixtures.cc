/*
 * Turns pairs of old and new content into patch entries and patch files held in memory, and reads
 * such entries back to check them. A delta and the identity of the two contents go into an entry,
 * either through the plain entry writer or with a chosen codec for each stream, and finished
 * entries are joined behind a file header. The reading side starts again from the encoded header,
 * so it needs the entry's bytes alone and not the delta they came from.
 */
#include "testing/patch_fixtures.h"

#include <sys/mman.h>

#include <algorithm>
#include <stdexcept>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "format/codec_descriptor.h"
#include "format/stream_codec.h"

namespace drevix::testing {

// Differences wrap modulo 256: old {10, 20} and new {12, 19, 7} give difference {2, 255}, extra
// {7} and the single tuple (2, 1, 0).
Delta positionalDelta(const Bytes& oldContent, const Bytes& newContent) {
  Delta delta;
  size_t common = std::min(oldContent.size(), newContent.size());
  delta.difference.resize(common);
  for (size_t i = 0; i < common; ++i) delta.difference[i] = static_cast<uint8_t>(newContent[i] - oldContent[i]);
  delta.extra.assign(newContent.begin() + static_cast<std::ptrdiff_t>(common), newContent.end());
  delta.tuples.push_back({static_cast<int64_t>(common), static_cast<int64_t>(delta.extra.size()), 0});
  return delta;
}

EntryIdentity identityOf(const Bytes& oldContent, const Bytes& newContent, uint64_t newTime) {
  EntryIdentity identity;
  identity.oldDigest = digestOf(oldContent);
  identity.newDigest = digestOf(newContent);
  identity.oldSize = static_cast<int64_t>(oldContent.size());
  identity.newSize = static_cast<int64_t>(newContent.size());
  identity.newTime = newTime;
  return identity;
}

Bytes entryBytes(const Bytes& oldContent, const Bytes& newContent, const Delta& delta, uint64_t newTime) {
  Bytes out;
  Error error = writeEntry(identityOf(oldContent, newContent, newTime), delta, out);
  if (error) throw std::runtime_error(error.detail());
  return out;
}

Bytes codedEntryBytes(const Bytes& oldContent, const Bytes& newContent, const Delta& delta,
                      const std::array<StreamCodec, 3>& codecs, uint64_t newTime) {
  Bytes control = encodeControlStream(delta.tuples);
  const Bytes* raw[3] = {&control, &delta.difference, &delta.extra};
  // The header and the descriptor hold lengths and checksums known only after compression, so
  // their room is set aside here and filled in last.
  Bytes out(kEntryHeaderSize + kCodecDescriptorSize);
  EntryCodings codings;
  size_t ends[3];
  for (size_t i = 0; i < 3; ++i) {
    codings[i].codec = codecs[i];
    StreamParams ask{3, 0, 2, 0};
    if (compressStream(codecs[i], raw[i]->data(), raw[i]->size(), out, StreamTuning::kStored, ask, &codings[i].params)) {
      throw std::runtime_error("cannot compress a stream");
    }
    // The checksum covers the stream's bytes before compression.
    codings[i].crc = streamCrc(raw[i]->data(), raw[i]->size());
    ends[i] = out.size();
  }
  size_t streams = kEntryHeaderSize + kCodecDescriptorSize;
  // The payload length counts the descriptor too: streams of 40, 100 and 7 bytes give a payload of
  // kCodecDescriptorSize + 147.
  EntryHeader header = entryHeaderFor(identityOf(oldContent, newContent, newTime), static_cast<int64_t>(ends[0] - streams),
                                      static_cast<int64_t>(ends[1] - ends[0]),
                                      static_cast<int64_t>(out.size() - kEntryHeaderSize));
  header.coded = true;
  // The buffer's address is taken only now, because appending the streams may have moved it.
  encodeEntryHeader(header, out.data());
  encodeCodecDescriptor(codings, out.data() + kEntryHeaderSize);
  return out;
}

// The header gives no length for the extra stream, so it is what the payload leaves after the
// descriptor and the other two streams. The entry must be a coded one with its whole header
// present.
std::pair<size_t, size_t> codedStreamAt(const Bytes& entry, size_t stream) {
  EntryHeader header = decodeEntryHeader(entry.data());
  size_t control = static_cast<size_t>(header.controlLength);
  size_t difference = static_cast<size_t>(header.differenceLength);
  size_t start = kEntryHeaderSize + kCodecDescriptorSize;
  size_t extra = static_cast<size_t>(header.payloadLength) - kCodecDescriptorSize - control - difference;
  if (stream == 0) return {start, control};
  if (stream == 1) return {start + control, difference};
  return {start + control + difference, extra};
}

Bytes patchFileOf(const std::vector<Bytes>& entries) {
  Bytes out = patchFileHeader(entries.size());
  for (const Bytes& entry : entries) out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

std::string addRunOutsideOld(const Bytes& entry) {
  if (entry.size() < kEntryHeaderSize) return "no entry header";
  EntryHeader header = decodeEntryHeader(entry.data());
  EntryLayout layout;
  if (header.coded && entry.size() < kEntryHeaderSize + kCodecDescriptorSize) return "no codec descriptor";
  // Offsets in the layout count from the payload, not from the entry: the header size is taken off
  // here and added back for the region below.
  if (entryLayout(header, entry.data() + kEntryHeaderSize, layout) ||
      layout.streamsOffset + layout.control > entry.size() - kEntryHeaderSize) {
    return "the control stream lies past the entry";
  }
  // The stream reader decodes from a descriptor; a memory file touches no disk.
  UniqueFd fd(memfd_create("entry", MFD_CLOEXEC));
  if (!fd || !writeAll(fd.get(), entry.data(), entry.size())) return "cannot hold the entry in a memory file";
  StreamReaderPtr control = openEntryStream(
      layout.codings[0], StreamPlace::region(fd.get(), kEntryHeaderSize + layout.streamsOffset, layout.control),
      header.coded);
  std::vector<ControlTuple> tuples;
  uint8_t bytes[kControlTupleSize];
  // Keeps the size of the last read: 0 is an end between two tuples, a smaller count than a tuple
  // is a cut one.
  size_t got = 0;
  while ((got = control->read(bytes, sizeof bytes)) == sizeof bytes) tuples.push_back(decodeControlTuple(bytes));
  // Asked before `got`, so that a failed read is reported as such and not as a cut tuple.
  if (!control->error().empty()) return "control stream: " + control->error();
  if (got != 0) return "the control stream ends inside a tuple";
  return drevix::addRunOutsideOld(tuples, header.oldSize);
}

}  // namespace drevix::testing
