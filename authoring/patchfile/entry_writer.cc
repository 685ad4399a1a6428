#include "authoring/patchfile/entry_writer.h"

#include <cstring>

#include "authoring/delta/bzip2_codec.h"

namespace drevix {

EntryHeader entryHeaderFor(const EntryIdentity& identity, int64_t controlLength, int64_t differenceLength,
                           int64_t payloadLength) {
  EntryHeader header;
  header.oldDigest = identity.oldDigest;
  header.newDigest = identity.newDigest;
  header.oldSize = identity.oldSize;
  header.newSize = identity.newSize;
  header.newTime = identity.newTime;
  header.controlLength = controlLength;
  header.differenceLength = differenceLength;
  header.payloadLength = payloadLength;
  return header;
}

std::string writeEntry(const EntryIdentity& identity, const Delta& delta, std::vector<uint8_t>& out) {
  // Header first with the lengths zero; they are filled in once measured.
  size_t start = out.size();
  out.resize(start + kEntryHeaderSize);

  std::vector<uint8_t> control = encodeControlStream(delta.tuples);
  std::string error = bzip2Compress(control.data(), control.size(), out);
  if (!error.empty()) return error;
  size_t afterControl = out.size();
  error = bzip2Compress(delta.difference.data(), delta.difference.size(), out);
  if (!error.empty()) return error;
  size_t afterDifference = out.size();
  error = bzip2Compress(delta.extra.data(), delta.extra.size(), out);
  if (!error.empty()) return error;

  size_t payloadStart = start + kEntryHeaderSize;
  EntryHeader header = entryHeaderFor(identity, static_cast<int64_t>(afterControl - payloadStart),
                                      static_cast<int64_t>(afterDifference - afterControl),
                                      static_cast<int64_t>(out.size() - payloadStart));
  encodeEntryHeader(header, out.data() + start);
  return {};
}

std::vector<uint8_t> patchFileHeader(uint64_t entryCount) {
  std::vector<uint8_t> bytes(kPatchFileHeaderSize);
  std::memcpy(bytes.data(), kPatchFileMagic, 8);
  encodePlain64(entryCount, bytes.data() + kEntryCountOffset);
  return bytes;
}

}  // namespace drevix
