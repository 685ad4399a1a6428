// The reading side the codecs that decode from a buffer share (lzma2, zstd,
// brotli): compressed bytes are fetched from the stream's place a block at a
// time into a buffer of the reader's own, and handed to the codec's decoder,
// which delivers at most what read() asks for. So a stream that claims to
// hold far more than it should is never decoded past what the entry's
// tuples take.
//
// Like bzip2's reader, one over a shared file positions it before every
// fetch and keeps what it fetched beyond what it decoded, so the three
// streams of an entry can take turns on one file.
#ifndef DREVIX_FORMAT_PUSH_READER_H_
#define DREVIX_FORMAT_PUSH_READER_H_

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "common/stdio_file.h"
#include "drevix/errors.h"
#include "format/stream_codec.h"

namespace drevix {

class PushReader : public StreamReader {
 public:
  PushReader(const PushReader&) = delete;
  PushReader& operator=(const PushReader&) = delete;

  size_t read(uint8_t* out, size_t size) final;
  Fault fault() const final;
  bool complete() const final { return ended_ && fault() == Fault::kNone; }
  std::string error() const final;

 protected:
  // What one call of the codec's decoder came to.
  enum class Step {
    kGoesOn,     // it took input or gave output, or wants more of either
    kEnd,        // the stream's end was decoded
    kDamaged,    // the bytes are not a stream of the codec
    kTooLarge,   // the stream needs a window above kMaxStreamWindow
    kNoMemory,
  };

  // `codec` names the codec in error texts.
  PushReader(const char* codec, const StreamPlace& place);

  // Call last in a codec's constructor: false (and the reader a failed
  // one) when its decoder could not start.
  void started(bool ok, bool noMemory);

  // Decodes from [*in, inEnd) into [*out, outEnd), moving both on.
  virtual Step decode(const uint8_t*& in, const uint8_t* inEnd, uint8_t*& out, uint8_t* outEnd) = 0;

  // A refusal before any byte is decoded (a window the descriptor gives too
  // large, or settings no stream can have).
  void refuse(Step why);

 private:
  bool fetch();

  const char* codec_;
  Error readFault_;
  FilePtr window_;
  FILE* file_ = nullptr;
  int64_t resume_ = 0;      // where the next compressed input is fetched (shared file)
  int64_t regionEnd_ = -1;  // a region reader's end; -1 otherwise
  std::vector<uint8_t> input_;
  size_t inputAt_ = 0;
  size_t inputHeld_ = 0;
  bool inputEnded_ = false;
  Step stop_ = Step::kGoesOn;  // why decoding stopped, if it did
  bool openFailed_ = false;
  bool ended_ = false;
  bool cutShort_ = false;
  bool trailing_ = false;
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_PUSH_READER_H_
