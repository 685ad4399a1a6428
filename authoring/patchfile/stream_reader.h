// One bzip2 stream stored in a region of an open file, decoded in pieces.
//
// Checking an untrusted entry must not hold its decoded streams in memory (a
// few hundred compressed bytes can claim gigabytes), so the three streams are
// read side by side, each from its own region, a piece at a time.
#ifndef DREVIX_AUTHORING_PATCHFILE_STREAM_READER_H_
#define DREVIX_AUTHORING_PATCHFILE_STREAM_READER_H_

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace drevix {

class Bzip2StreamReader {
 public:
  // The region is `length` bytes from `offset` of `fd`, which must stay open.
  Bzip2StreamReader(int fd, uint64_t offset, uint64_t length);
  ~Bzip2StreamReader();
  Bzip2StreamReader(const Bzip2StreamReader&) = delete;
  Bzip2StreamReader& operator=(const Bzip2StreamReader&) = delete;

  // Delivers up to `size` decoded bytes and returns how many. Fewer come only
  // at the end of the stream or on a fault, which error() then names.
  size_t read(uint8_t* out, size_t size);

  // Decodes and discards the rest of the stream, stopping after `limit` + 1
  // bytes, and tells how many it discarded: more than `limit` means the
  // stream holds more. `limit` is below 2^63.
  uint64_t skipRest(uint64_t limit);

  // True once the end-of-stream marker was decoded and it closed the region
  // exactly, with nothing after it.
  bool complete() const { return ended_ && error_.empty(); }

  // Empty, or why the region is not exactly one complete bzip2 stream.
  const std::string& error() const { return error_; }

 private:
  bool refill();
  void decodeInto(uint8_t* out, size_t size, size_t& produced);

  int fd_;
  uint64_t nextOffset_;  // where the next compressed input is fetched
  uint64_t unread_;      // compressed bytes of the region not fetched yet
  bz_stream stream_{};
  bool started_ = false;
  bool ended_ = false;
  std::string error_;
  std::vector<uint8_t> input_;
};

}  // namespace drevix

#endif  // DREVIX_AUTHORING_PATCHFILE_STREAM_READER_H_
