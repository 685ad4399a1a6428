#include "format/bzip2_writer.h"

#include <algorithm>
#include <memory>
#include <new>

namespace drevix {
namespace {

// bz_stream counts in unsigned int; feed and drain at most this much at once.
constexpr size_t kMaxChunk = 1u << 30;

// A stream bzip2 would not start for anything but memory (which throws).
Error cannotStart() { return {ErrorCode::kInternal, "cannot start bzip2 compression"}; }

}  // namespace

Bzip2Writer::Bzip2Writer(std::vector<uint8_t>& out, StreamTuning tuning) : out_(out), written_(out.size()) {
  // 0 is the library's default of 30; 1 is the least.
  int rc = BZ2_bzCompressInit(&stream_, 9, 0, tuning == StreamTuning::kStored ? 0 : 1);
  // Its tables are an allocation like any other: memory running out is told as such.
  if (rc == BZ_MEM_ERROR) throw std::bad_alloc();
  started_ = rc == BZ_OK;
}

Bzip2Writer::~Bzip2Writer() {
  if (started_) BZ2_bzCompressEnd(&stream_);
}

Error Bzip2Writer::run(const uint8_t* data, size_t size, int action) {
  if (!started_) return cannotStart();
  size_t consumed = 0;
  for (;;) {
    size_t feed = std::min(size - consumed, kMaxChunk);
    stream_.next_in = const_cast<char*>(reinterpret_cast<const char*>(data + consumed));
    stream_.avail_in = static_cast<unsigned>(feed);
    // Grown as needed rather than sized for the worst case: the difference
    // stream, mostly zeros, shrinks to a sliver, and room that is never
    // written would still be zero-filled and count as memory.
    if (out_.size() - written_ < 4096) out_.resize(out_.size() + out_.size() / 2 + 4096);
    size_t room = std::min(out_.size() - written_, kMaxChunk);
    stream_.next_out = reinterpret_cast<char*>(out_.data() + written_);
    stream_.avail_out = static_cast<unsigned>(room);
    int rc = BZ2_bzCompress(&stream_, action);
    consumed += feed - stream_.avail_in;
    written_ += room - stream_.avail_out;
    bool done = action == BZ_RUN ? rc == BZ_RUN_OK && consumed == size : rc == BZ_STREAM_END;
    if (done) break;
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
      out_.resize(written_);
      BZ2_bzCompressEnd(&stream_);
      started_ = false;
      return {ErrorCode::kInternal, "bzip2 compression failed"};
    }
  }
  return {};
}

Error Bzip2Writer::append(const uint8_t* data, size_t size) {
  if (size == 0) return started_ ? Error() : cannotStart();
  return run(data, size, BZ_RUN);
}

Error Bzip2Writer::finish() {
  Error error = run(nullptr, 0, BZ_FINISH);
  out_.resize(written_);
  if (started_) BZ2_bzCompressEnd(&stream_);
  started_ = false;
  return error;
}

std::unique_ptr<StreamWriter> openBzip2Writer(std::vector<uint8_t>& out, StreamTuning tuning, const StreamParams&) {
  return std::make_unique<Bzip2Writer>(out, tuning == StreamTuning::kEstimate ? StreamTuning::kMeasuredZeroRuns : tuning);
}

}  // namespace drevix
