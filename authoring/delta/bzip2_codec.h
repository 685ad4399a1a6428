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

#include "drevix/errors.h"

namespace drevix {

// How bzip2 sorts each block's rotations. The rotations sort into one order
// either way, so the stream is as long either way (its bytes differ at most
// in where a block that repeats itself wholly says it starts). kStandard is
// the work factor entries are written with; kEarlyFallback gives up sooner
// on the sort for ordinary text and turns to the one for repetitive blocks,
// several times quicker on difference streams of short zero runs: for
// streams that are only measured.
enum class BlockSorting { kStandard, kEarlyFallback };

// One stream compressed as its bytes come, with block size 9, verbosity 0
// and work factor 0 (unless told to sort otherwise), appended to a buffer,
// which holds the stream once finish() returns and must not be touched
// before. A call fails (kInternal) only when bzip2 itself does; after a
// failure the writer is done.
// Memory running out throws std::bad_alloc, as it does for the buffer.
class Bzip2Writer {
 public:
  explicit Bzip2Writer(std::vector<uint8_t>& out, BlockSorting sorting = BlockSorting::kStandard);
  ~Bzip2Writer();
  Bzip2Writer(const Bzip2Writer&) = delete;
  Bzip2Writer& operator=(const Bzip2Writer&) = delete;

  Error append(const uint8_t* data, size_t size);
  // `count` zero bytes, without a buffer of them.
  Error appendZeros(uint64_t count);
  // Ends the stream; nothing may be appended after.
  Error finish();

 private:
  Error run(const uint8_t* data, size_t size, int action);

  std::vector<uint8_t>& out_;
  size_t written_;  // out_ may hold unwritten room past this until finish()
  bz_stream stream_{};
  bool started_ = false;
};

// The complete stream of `size` bytes at `data`, appended to `out`.
Error bzip2Compress(const uint8_t* data, size_t size, std::vector<uint8_t>& out,
                    BlockSorting sorting = BlockSorting::kStandard);

}  // namespace drevix

#endif  // DREVIX_AUTHORING_DELTA_BZIP2_CODEC_H_
