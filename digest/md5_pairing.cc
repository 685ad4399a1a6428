#include "digest/md5_pairing.h"

#include <algorithm>

namespace drevix {

void Md5Pairing::beginHosting() {
  std::lock_guard<std::mutex> lock(mutex_);
  hosting_ = true;
}

void Md5Pairing::endHosting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hosting_ = false;
  }
  // A guest waiting on a piece it offered takes back what is left of it.
  changed_.notify_all();
}

void Md5Pairing::guestArrives() {
  std::lock_guard<std::mutex> lock(mutex_);
  guestThere_ = true;
}

void Md5Pairing::guestLeaves() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    guestThere_ = false;
  }
  changed_.notify_all();
}

void Md5Pairing::hostUpdate(Md5& own, const uint8_t* data, size_t length) {
  while (length > 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return offered_ != nullptr || !guestThere_; });
    if (offered_ == nullptr) {
      lock.unlock();
      own.update(data, length);
      return;
    }
    Md5* guest = offered_;
    const uint8_t* theirs = offeredData_;
    size_t both = std::min(length, offeredLeft_);
    lock.unlock();
    Md5::updateBoth(own, data, *guest, theirs, both);
    data += both;
    length -= both;
    lock.lock();
    offeredData_ += both;
    offeredLeft_ -= both;
    if (offeredLeft_ == 0) {
      offered_ = nullptr;
      lock.unlock();
      changed_.notify_all();
    }
  }
}

void Md5Pairing::guestUpdate(Md5& md5, const uint8_t* data, size_t length) {
  if (length == 0) return;
  std::unique_lock<std::mutex> lock(mutex_);
  if (!hosting_) {
    lock.unlock();
    md5.update(data, length);
    return;
  }
  offered_ = &md5;
  offeredData_ = data;
  offeredLeft_ = length;
  changed_.notify_all();
  // Only the host ends its hosting, and never while it hashes, so a host
  // gone leaves the rest of the piece untouched.
  changed_.wait(lock, [&] { return offered_ == nullptr || !hosting_; });
  if (offered_ == nullptr) return;
  const uint8_t* rest = offeredData_;
  size_t left = offeredLeft_;
  offered_ = nullptr;
  lock.unlock();
  md5.update(rest, left);
}

}  // namespace drevix
