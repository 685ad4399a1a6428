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
// The bzip2 codec's reading side, which openStreamReader opens for
// StreamCodec::kBzip2.
#ifndef DREVIX_FORMAT_BZIP2_READER_H_
#define DREVIX_FORMAT_BZIP2_READER_H_

#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "common/stdio_file.h"
#include "drevix/errors.h"
#include "format/stream_codec.h"

namespace drevix {

class Bzip2Reader final : public StreamReader {
 public:
  // The stream at StreamPlace::shared(file, start).
  Bzip2Reader(FILE* file, int64_t start);

  // The stream at StreamPlace::window(fd, start).
  Bzip2Reader(int fd, int64_t start);

  // The stream at StreamPlace::region(fd, start, length).
  Bzip2Reader(int fd, uint64_t start, uint64_t length);

  ~Bzip2Reader() override;
  Bzip2Reader(const Bzip2Reader&) = delete;
  Bzip2Reader& operator=(const Bzip2Reader&) = delete;

  size_t read(uint8_t* out, size_t size) override;
  Fault fault() const override;
  bool complete() const override { return ended_ && fault() == Fault::kNone; }
  std::string error() const override;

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
