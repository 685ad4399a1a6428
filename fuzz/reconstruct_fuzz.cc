// The reconstruction over an arbitrary entry header, old content and
// payload. Input: 88 header bytes, 2 bytes of old length, the old content,
// then the payload. The new buffer is sized as the header says. The same
// entry is rebuilt a second time as the application rebuilds it: the old
// content read from a file through a few tiny windows, at whatever
// positions the add runs jump to, and each stream through a window of its
// own rather than all three taking turns on one file. Both ways must agree
// byte for byte.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "format/old_windows.h"
#include "applier/reconstruct.h"
#include "format/format.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < drevix::kEntryHeaderSize + 2) return 0;
  uint8_t header[drevix::kEntryHeaderSize];
  std::memcpy(header, data, sizeof header);
  size_t oldLength = data[88] | (data[89] << 8);
  const uint8_t* rest = data + 90;
  size_t restSize = size - 90;
  if (oldLength > restSize) oldLength = restSize;
  std::vector<uint8_t> old(rest, rest + oldLength);
  // The caller has checked the old size against the old file; keep a
  // negative one negative so that check in the reconstruction is reached.
  bool negativeOld = header[drevix::kOldSizeOffset + 7] & 0x80;
  drevix::encodePlain64(oldLength, header + drevix::kOldSizeOffset);
  if (negativeOld) header[drevix::kOldSizeOffset + 7] |= 0x80;

  int64_t newSize = drevix::decodeSignMagnitude64(header + drevix::kNewSizeOffset);
  if (newSize > (1 << 22)) return 0;  // the application would have refused the allocation
  std::vector<uint8_t> newContent(newSize > 0 ? static_cast<size_t>(newSize) : 0);

  drevix::fuzz::MemoryFile payload("payload", rest + oldLength, restSize - oldLength);
  drevix::fuzz::MemoryFile oldFile("old", old.data(), old.size());
  if (!payload.ok() || !oldFile.ok()) return 0;
  // The streams start where the file is positioned, and writing the memory
  // file left it at its end.
  FILE* file = fdopen(dup(payload.fd()), "rb");
  if (file == nullptr || fseeko(file, 0, SEEK_SET) != 0) std::abort();
  drevix::ReconstructResult inMemory = drevix::reconstructNewData(file, header, old.data(), newContent.data());
  std::fclose(file);

  std::vector<uint8_t> windowed(newContent.size());
  drevix::OldWindows windows(oldFile.fd(), static_cast<int64_t>(old.size()), "old", 7, 4);
  file = fdopen(dup(payload.fd()), "rb");
  if (file == nullptr || fseeko(file, 0, SEEK_SET) != 0 || windows.allocate()) std::abort();
  drevix::NewBytes sink(windowed.data());
  drevix::Error error = drevix::reconstructEntry(file, header, windows, sink, true);
  std::fclose(file);
  if (error.ok() != (inMemory == drevix::kReconstructOk)) std::abort();
  if (error.ok() && windowed != newContent) std::abort();
  return 0;
}
