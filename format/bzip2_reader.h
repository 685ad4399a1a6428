// One bzip2 stream of a patch entry, decoded a piece at a time through the
// bzip2 library's reading interface (BZ2_bzReadOpen, BZ2_bzRead,
// BZ2_bzReadClose).
//
// The library fetches compressed input from its file's current position, up
// to 5000 bytes at a time and only once what it fetched before is used up,
// and keeps what it fetched beyond what it decoded. So a stream goes on
// exactly at the file position after its own last read, and the three
// streams of an entry can take turns on one file: every read positions the
// file at its stream's place first.
//
// Patch files come from anywhere: a reader never holds more than the piece
// it is asked for, however much a stream claims to hold.
#ifndef DREVIX_FORMAT_BZIP2_READER_H_
#define DREVIX_FORMAT_BZIP2_READER_H_

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/stdio_file.h"
#include "drevix/errors.h"

namespace drevix {

class Bzip2Reader {
 public:
  // The stream whose compressed bytes start at `start` of `file`, which
  // other readers may share and which must stay open. It is read as far as
  // the stream goes, whatever length the entry gives it: the applier's way.
  Bzip2Reader(FILE* file, int64_t start);

  // The same stream read through a window of its own over `fd`, which must
  // stay open: the same bytes, without going back to the start of the
  // stream's place at every read.
  Bzip2Reader(int fd, int64_t start);

  // The stream that must fill exactly the `length` bytes from `start` of
  // `fd`, read through a window of its own; `fd` must stay open. Nothing
  // outside that region is read.
  Bzip2Reader(int fd, uint64_t start, uint64_t length);

  ~Bzip2Reader();
  Bzip2Reader(const Bzip2Reader&) = delete;
  Bzip2Reader& operator=(const Bzip2Reader&) = delete;

  // Delivers up to `size` decoded bytes and returns how many. Fewer come
  // only at the end of the stream or on a fault, which fault() then tells.
  size_t read(uint8_t* out, size_t size);

  // Decodes and discards the rest of the stream, stopping after `limit` + 1
  // bytes, and tells how many it discarded: more than `limit` means the
  // stream holds more. `limit` is below 2^63.
  uint64_t skipRest(uint64_t limit);

  enum class Fault {
    kNone,        // no fault so far; the end of the stream is none either
    kCannotOpen,  // the library would not start a reader
    kNoMemory,    // the library ran out of memory
    kDamaged,     // anything else: the stream, or its region, is not whole
  };
  Fault fault() const;

  // True once the end-of-stream marker was decoded, and for a region reader
  // it closed the region exactly.
  bool complete() const { return ended_ && fault() == Fault::kNone; }

  // Empty, or why the stream is not (for a region reader: the region is
  // not exactly) one whole bzip2 stream.
  std::string error() const;

 private:
  void open();
  void noteEnd();
  bool goesOn() const { return status_ == BZ_OK && readFault_.ok(); }

  Error readFault_;        // what the window could not read, if anything
  FilePtr window_;         // the reader's own view of the file, if it has one
  FILE* file_ = nullptr;
  BZFILE* reader_ = nullptr;
  int64_t resume_ = 0;      // where the stream's next compressed input is fetched (shared file)
  int64_t regionEnd_ = -1;  // a region reader's end; -1 for a shared file
  int status_ = BZ_OK;      // the library's status once the stream stopped
  bool openFailed_ = false;
  bool ended_ = false;
  bool trailing_ = false;  // bytes follow the end of the stream in its region
};

}  // namespace drevix

#endif  // DREVIX_FORMAT_BZIP2_READER_H_
