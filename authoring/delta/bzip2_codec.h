// bzip2 compression for the writing side.
//
// Entries are built in memory (several at once with -j), so the streams are
// compressed into buffers rather than onto the patch file; the bytes are the
// same as a stream written on the file would be.
#ifndef DREVIX_AUTHORING_DELTA_BZIP2_CODEC_H_
#define DREVIX_AUTHORING_DELTA_BZIP2_CODEC_H_

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace drevix {

// One stream compressed as its bytes come, with block size 9, verbosity 0
// and work factor 0, appended to a buffer, which holds the stream once
// finish() returns and must not be touched before. Every call returns an empty
// string on success, else the cause; after a failure the writer is done.
// Memory running out throws std::bad_alloc, as it does for the buffer.
class Bzip2Writer {
 public:
  explicit Bzip2Writer(std::vector<uint8_t>& out);
  ~Bzip2Writer();
  Bzip2Writer(const Bzip2Writer&) = delete;
  Bzip2Writer& operator=(const Bzip2Writer&) = delete;

  std::string append(const uint8_t* data, size_t size);
  // `count` zero bytes, without a buffer of them.
  std::string appendZeros(uint64_t count);
  // Ends the stream; nothing may be appended after.
  std::string finish();

 private:
  std::string run(const uint8_t* data, size_t size, int action);

  std::vector<uint8_t>& out_;
  size_t written_;  // out_ may hold unwritten room past this until finish()
  bz_stream stream_{};
  bool started_ = false;
};

// The complete stream of `size` bytes at `data`, appended to `out`.
std::string bzip2Compress(const uint8_t* data, size_t size, std::vector<uint8_t>& out);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_BZIP2_CODEC_H_
