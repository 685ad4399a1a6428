// The new content of an application going to its file front to back, and
// digested on the way. Full pieces go to a second thread that digests and
// writes them while the next ones are rebuilt, so the rebuild, the digest
// and the writes share two cores, and memory stays a few pieces whatever
// the content's size.
#ifndef DREVIX_APPLIER_NEW_WRITER_H_
#define DREVIX_APPLIER_NEW_WRITER_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "common/stdio_file.h"
#include "digest/md5.h"
#include "digest/md5_pairing.h"
#include "drevix/drevix.h"
#include "format/tuple_runner.h"

namespace drevix {

class NewWriter final : public NewSink {
 public:
  static constexpr size_t kPieces = 8;
  static constexpr int64_t kPieceSize = int64_t{256} << 10;

  // Writes to `fd` from its current position; `shown` names the file in
  // errors. `progress`, when set, hears of every piece handed over, of
  // `total` bytes. With `pairing`, the pieces are digested through it as
  // its guest, beside another digest its host makes.
  NewWriter(int fd, std::string shown, ApplyProgress progress = nullptr, uint64_t total = 0,
            Md5Pairing* pairing = nullptr);
  ~NewWriter();
  NewWriter(const NewWriter&) = delete;
  NewWriter& operator=(const NewWriter&) = delete;

  // Takes the pieces' memory (kNoMemory when it cannot be had) and starts
  // the thread; without a thread the pieces are digested and written in turn.
  Error start();

  uint8_t* room(int64_t wanted, int64_t& granted) override;
  Error commit(int64_t count) override;

  // Writes what is left, waits for every write, and gives the digest of all
  // bytes committed, whether or not they could be written: kCannotWrite
  // tells the first write that failed.
  Error finish(Digest& digest);

 private:
  uint8_t* piece(size_t index) const { return bytes_.get() + index * static_cast<size_t>(kPieceSize); }
  void handOver();
  void work();
  void store(size_t index, int64_t length);
  void stop();

  int fd_;
  Md5Pairing* pairing_;
  bool paired_ = false;  // arrived as pairing_'s guest, not left yet
  std::string shown_;
  ApplyProgress progress_;
  uint64_t total_;
  uint64_t handedOver_ = 0;
  HeapBytes bytes_;
  size_t filling_ = 0;  // the piece being rebuilt into
  int64_t filled_ = 0;  // bytes of it so far

  // Shared with the thread, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::array<int64_t, kPieces> lengths_{};  // 0: free; else full with this many bytes
  bool stopping_ = false;

  // The thread's (or the caller's without one) until finish.
  bool failed_ = false;
  Error error_;  // the first failed write
  Md5 md5_;
  std::thread thread_;
};

}  // namespace drevix

#endif  // DREVIX_APPLIER_NEW_WRITER_H_
