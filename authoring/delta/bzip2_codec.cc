#include "authoring/delta/bzip2_codec.h"

#include <bzlib.h>

#include <algorithm>
#include <memory>

namespace drevix {
namespace {

struct CompressEnd {
  void operator()(bz_stream* stream) const { BZ2_bzCompressEnd(stream); }
};

// bz_stream counts in unsigned int; feed and drain at most this much at once.
constexpr size_t kMaxChunk = 1u << 30;

}  // namespace

std::string bzip2Compress(const uint8_t* data, size_t size, std::vector<uint8_t>& out) {
  bz_stream stream{};
  if (BZ2_bzCompressInit(&stream, 9, 0, 0) != BZ_OK) return "cannot start bzip2 compression";
  std::unique_ptr<bz_stream, CompressEnd> guard(&stream);

  size_t consumed = 0;
  size_t written = out.size();
  // Room for an eighth of the input to start with, grown as needed: the
  // difference stream, mostly zeros, shrinks far more than that, and room
  // that is never written would still be zero-filled and count as memory.
  out.resize(written + size / 8 + 4096);
  for (;;) {
    size_t feed = std::min(size - consumed, kMaxChunk);
    stream.next_in = const_cast<char*>(reinterpret_cast<const char*>(data + consumed));
    stream.avail_in = static_cast<unsigned>(feed);
    if (out.size() - written < 4096) out.resize(out.size() + out.size() / 2 + 4096);
    size_t room = std::min(out.size() - written, kMaxChunk);
    stream.next_out = reinterpret_cast<char*>(out.data() + written);
    stream.avail_out = static_cast<unsigned>(room);
    bool last = consumed + feed == size;
    int rc = BZ2_bzCompress(&stream, last ? BZ_FINISH : BZ_RUN);
    consumed += feed - stream.avail_in;
    written += room - stream.avail_out;
    if (rc == BZ_STREAM_END) break;
    if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) {
      out.resize(written);
      return "bzip2 compression failed";
    }
  }
  out.resize(written);
  return {};
}

}  // namespace drevix
