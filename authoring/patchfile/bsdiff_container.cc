/*
 * Converts between a BSDIFF40 patch and an entry by rebuilding only the header; the compressed
 * streams are copied byte for byte, never unpacked. Both directions check the lengths before
 * touching the output, so a rejected input leaves it as it was.
 */
#include "authoring/patchfile/bsdiff_container.h"

#include <cstring>

namespace drevix {

namespace {
constexpr char kBsdiffMagic[8] = {'B', 'S', 'D', 'I', 'F', 'F', '4', '0'};
}

Error entryFromBsdiff(const std::vector<uint8_t>& patch, const EntryIdentity& identity,
                      std::vector<uint8_t>& entry) {
  if (patch.size() < kBsdiffHeaderSize || std::memcmp(patch.data(), kBsdiffMagic, 8) != 0) {
    return {ErrorCode::kPatchDamaged, "not a BSDIFF40 patch"};
  }
  int64_t controlLength = decodeSignMagnitude64(patch.data() + 8);
  int64_t differenceLength = decodeSignMagnitude64(patch.data() + 16);
  int64_t newSize = decodeSignMagnitude64(patch.data() + 24);
  uint64_t payload = patch.size() - kBsdiffHeaderSize;
  // Signs are checked before the casts, and control before the subtraction, which therefore cannot
  // wrap. With a payload of 100 and control of 40, difference may be at most 59, leaving the extra
  // stream at least one byte.
  if (controlLength <= 0 || differenceLength <= 0 || newSize < 0 || static_cast<uint64_t>(newSize) != identity.newSize ||
      static_cast<uint64_t>(controlLength) >= payload ||
      static_cast<uint64_t>(differenceLength) >= payload - static_cast<uint64_t>(controlLength)) {
    return {ErrorCode::kPatchDamaged, "BSDIFF40 header does not fit the patch"};
  }

  EntryHeader header = entryHeaderFor(identity, controlLength, differenceLength, static_cast<int64_t>(payload));
  // The entry is appended after what the buffer already holds.
  size_t start = entry.size();
  entry.resize(start + kEntryHeaderSize);
  encodeEntryHeader(header, entry.data() + start);
  entry.insert(entry.end(), patch.begin() + kBsdiffHeaderSize, patch.end());
  return {};
}

Error bsdiffFromEntry(const std::vector<uint8_t>& entry, std::vector<uint8_t>& patch) {
  if (entry.size() < kEntryHeaderSize || !hasEntryMagic(entry.data()))
    return {ErrorCode::kPatchDamaged, "not an entry"};
  EntryHeader header = decodeEntryHeader(entry.data());
  uint64_t available = entry.size() - kEntryHeaderSize;
  // Subtracting two non-negative lengths cannot overflow, as adding them could. A payload of 100
  // with difference 70 allows control up to 30.
  if (header.payloadLength < 0 || static_cast<uint64_t>(header.payloadLength) > available ||
      header.controlLength < 0 || header.differenceLength < 0 || header.newSize < 0 ||
      header.controlLength > header.payloadLength - header.differenceLength) {
    return {ErrorCode::kPatchDamaged, "entry lengths do not fit its payload"};
  }
  patch.assign(kBsdiffMagic, kBsdiffMagic + 8);
  patch.resize(kBsdiffHeaderSize);
  encodeSignMagnitude64(header.controlLength, patch.data() + 8);
  encodeSignMagnitude64(header.differenceLength, patch.data() + 16);
  encodeSignMagnitude64(header.newSize, patch.data() + 24);
  auto payload = entry.begin() + kEntryHeaderSize;
  // Stops at the payload length, so bytes following the first entry are left out.
  patch.insert(patch.end(), payload, payload + header.payloadLength);
  return {};
}

}  // namespace drevix
