/*
 * Decodes one bzip2 stream from a bounded region of a file, fetching the input in pieces. read
 * loops over decodeInto, which calls refill when the decoder has used up its input, and skipRest
 * loops over read into a scratch buffer. The end or the first fault is kept in ended_ or error_,
 * and both loops stop on either, so later reads deliver nothing.
 */
#include "authoring/patchfile/stream_reader.h"

#include <algorithm>

#include "authoring/patchfile/file_content.h"

namespace drevix {
namespace {

constexpr size_t kInputPiece = 65536;
// bz_stream counts in unsigned int; never hand it more at once.
constexpr size_t kMaxOutput = size_t{1} << 30;

std::string decodeFault(int rc) {
  switch (rc) {
    case BZ_DATA_ERROR_MAGIC: return "does not begin with a bzip2 stream header";
    case BZ_DATA_ERROR: return "bzip2 data is damaged";
    case BZ_MEM_ERROR: return "not enough memory to decode";
    default: return "bzip2 decoding failed";
  }
}

}  // namespace

Bzip2StreamReader::Bzip2StreamReader(int fd, uint64_t offset, uint64_t length)
    : fd_(fd), nextOffset_(offset), unread_(length) {
  if (BZ2_bzDecompressInit(&stream_, 0, 0) != BZ_OK) {
    // A constructor has no result to return, so the failure waits in error_, and read then returns
    // 0 without calling the decoder.
    error_ = "cannot start bzip2 decoding";
    return;
  }
  started_ = true;
}

Bzip2StreamReader::~Bzip2StreamReader() {
  if (started_) BZ2_bzDecompressEnd(&stream_);
}

bool Bzip2StreamReader::refill() {
  size_t want = static_cast<size_t>(std::min<uint64_t>(unread_, kInputPiece));
  // Allocates at the first refill only, since `want` never exceeds kInputPiece.
  if (input_.size() < want) input_.resize(kInputPiece);
  std::string error = readAt(fd_, nextOffset_, input_.data(), want);
  if (!error.empty()) {
    error_ = "cannot be read: " + error;
    return false;
  }
  nextOffset_ += want;
  unread_ -= want;
  stream_.next_in = reinterpret_cast<char*>(input_.data());
  stream_.avail_in = static_cast<unsigned>(want);
  return true;
}

// One call of the decoder; sets ended_ or error_ when the stream stops.
void Bzip2StreamReader::decodeInto(uint8_t* out, size_t size, size_t& produced) {
  // Refilling before the input is used up would overwrite bytes the decoder has yet to read.
  if (stream_.avail_in == 0 && unread_ > 0 && !refill()) return;
  size_t room = std::min(size - produced, kMaxOutput);
  stream_.next_out = reinterpret_cast<char*>(out + produced);
  stream_.avail_out = static_cast<unsigned>(room);
  unsigned inputBefore = stream_.avail_in;
  int rc = BZ2_bzDecompress(&stream_);
  size_t delivered = room - stream_.avail_out;
  produced += delivered;
  if (rc == BZ_STREAM_END) {
    ended_ = true;
    // Sets error_ beside ended_, which makes complete() false although the stream itself decoded
    // to its end.
    if (stream_.avail_in > 0 || unread_ > 0) error_ = "bytes follow the end of the bzip2 stream";
  } else if (rc != BZ_OK) {
    error_ = decodeFault(rc);
  } else if (delivered == 0 && stream_.avail_in == inputBefore && stream_.avail_in == 0 && unread_ == 0) {
    // All input used and the decoder cannot go on: the end marker is missing.
    error_ = "bzip2 stream is cut short";
  }
}

size_t Bzip2StreamReader::read(uint8_t* out, size_t size) {
  size_t produced = 0;
  while (produced < size && !ended_ && error_.empty()) decodeInto(out, size, produced);
  return produced;
}

uint64_t Bzip2StreamReader::skipRest(uint64_t limit) {
  std::vector<uint8_t> scratch(kInputPiece);
  uint64_t skipped = 0;
  while (!ended_ && error_.empty() && skipped <= limit) {
    // Asks for one byte past the limit to learn whether the stream goes on: with a limit of 10 it
    // asks for 11, and getting all 11 ends the loop. The loop condition keeps the subtraction from
    // wrapping.
    size_t want = static_cast<size_t>(std::min<uint64_t>(scratch.size(), limit - skipped + 1));
    skipped += read(scratch.data(), want);
  }
  return skipped;
}

}  // namespace drevix
