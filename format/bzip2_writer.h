// The bzip2 codec's writing side, which openStreamWriter opens for
// StreamCodec::kBzip2: block size 9, verbosity 0 and work factor 0, the
// bytes every entry holds.
//
// Entries are built in memory (several at once with -j), so the streams are
// compressed into buffers rather than onto the patch file; the bytes are the
// same as a stream written on the file would be.
#ifndef DREVIX_FORMAT_BZIP2_WRITER_H_
#define DREVIX_FORMAT_BZIP2_WRITER_H_

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drevix/errors.h"
#include "format/stream_codec.h"

namespace drevix {

// StreamTuning::kMeasuredZeroRuns is work factor 1. bzip2 sorts each block's
// rotations into one order either way, so the stream is as long either way
// (its bytes differ at most in where a block that repeats itself wholly says
// it starts); the least work factor gives up sooner on the sort for ordinary
// text and turns to the one for repetitive blocks, several times quicker on
// difference streams of short zero runs.
class Bzip2Writer final : public StreamWriter {
 public:
  explicit Bzip2Writer(std::vector<uint8_t>& out, StreamTuning tuning = StreamTuning::kStored);
  ~Bzip2Writer() override;
  Bzip2Writer(const Bzip2Writer&) = delete;
  Bzip2Writer& operator=(const Bzip2Writer&) = delete;

  Error append(const uint8_t* data, size_t size) override;
  Error finish() override;

 private:
  Error run(const uint8_t* data, size_t size, int action);

  std::vector<uint8_t>& out_;
  size_t written_;  // out_ may hold unwritten room past this until finish()
  bz_stream stream_{};
  bool started_ = false;
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_BZIP2_WRITER_H_
