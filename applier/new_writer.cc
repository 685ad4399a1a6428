#include "applier/new_writer.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "common/error.h"
#include "common/signal_cleanup.h"
#include "common/write_all.h"

namespace drevix {

NewWriter::NewWriter(int fd, std::string shown, ApplyProgress progress, uint64_t total, Md5Pairing* pairing)
    : fd_(fd), pairing_(pairing), shown_(std::move(shown)), progress_(std::move(progress)), total_(total) {}

NewWriter::~NewWriter() { stop(); }

Error NewWriter::start() {
  bytes_ = allocateBytes(static_cast<unsigned long long>(kPieceSize) * kPieces);
  if (!bytes_) return {ErrorCode::kNoMemory, "not enough memory to write the new content"};
  if (pairing_) {
    pairing_->guestArrives(total_);
    paired_ = true;
  }
  try {
    // The thread starts with the terminating signals blocked and keeps them
    // so: they then reach only the caller's thread, where holding them off
    // around a rename holds them off for the whole process.
    TerminatingSignalsBlocked blocked;
    thread_ = std::thread(&NewWriter::work, this);
  } catch (const std::system_error&) {
    // One thread does it all, a little slower.
  }
  return {};
}

void NewWriter::stop() {
  if (thread_.joinable()) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
  }
  // No piece comes after this: the host must not wait for one.
  if (paired_) {
    pairing_->guestLeaves();
    paired_ = false;
  }
}

// Digests and writes one piece. After a failed write pieces are still
// digested: a damaged entry outranks a full disk, as it did when the whole
// content was checked before a byte of it was written.
void NewWriter::store(size_t index, int64_t length) {
  if (pairing_) {
    pairing_->guestUpdate(md5_, piece(index), static_cast<size_t>(length));
  } else {
    md5_.update(piece(index), static_cast<size_t>(length));
  }
  if (failed_ || writeAll(fd_, piece(index), static_cast<size_t>(length))) return;
  error_ = errnoError(ErrorCode::kCannotWrite, "cannot write", shown_);
  failed_ = true;
}

void NewWriter::work() {
  for (size_t next = 0;; next = (next + 1) % kPieces) {
    int64_t length;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return lengths_[next] > 0 || stopping_; });
      // Pieces are handed over in turn, so the next one not being full
      // when asked to stop means none is.
      if (lengths_[next] == 0) return;
      length = lengths_[next];
    }
    store(next, length);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lengths_[next] = 0;
    }
    changed_.notify_all();
  }
}

void NewWriter::handOver() {
  if (filled_ == 0) return;
  handedOver_ += static_cast<uint64_t>(filled_);
  if (!thread_.joinable()) {
    store(filling_, filled_);
  } else {
    std::unique_lock<std::mutex> lock(mutex_);
    lengths_[filling_] = filled_;
    changed_.notify_all();
    filling_ = (filling_ + 1) % kPieces;
    changed_.wait(lock, [&] { return lengths_[filling_] == 0; });
  }
  filled_ = 0;
  if (progress_) progress_(handedOver_, total_);
}

uint8_t* NewWriter::room(int64_t wanted, int64_t& granted) {
  granted = std::min(wanted, kPieceSize - filled_);
  return piece(filling_) + filled_;
}

Error NewWriter::commit(int64_t count) {
  filled_ += count;
  if (filled_ == kPieceSize) handOver();
  return {};
}

Error NewWriter::finish(Digest& digest) {
  handOver();
  stop();
  digest = md5_.finish();
  return error_;
}

}  // namespace drevix
