#include "digest/md5_pairing.h"

#include <algorithm>

namespace drevix {

void Md5Pairing::beginHosting(uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  hosting_ = true;
  hostTotal_ = total;
}

void Md5Pairing::endHosting() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    hosting_ = false;
  }
  // A guest waiting on a piece it offered takes back what is left of it.
  changed_.notify_all();
}

void Md5Pairing::guestArrives(uint64_t total) {
  std::lock_guard<std::mutex> lock(mutex_);
  guestThere_ = true;
  if (total != 0) guestTotal_ = total;
}

// Bytes the host has left beyond all the guest has left to offer.
uint64_t Md5Pairing::hostExcess() const {
  if (hostTotal_ == 0 || guestTotal_ == 0) return 0;
  uint64_t hostLeft = hostTotal_ > hostHashed_ ? hostTotal_ - hostHashed_ : 0;
  uint64_t guestLeft = guestTotal_ > guestOffered_ ? guestTotal_ - guestOffered_ : 0;
  return hostLeft > guestLeft ? hostLeft - guestLeft : 0;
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
    changed_.wait(lock, [&] { return offered_ != nullptr || !guestThere_ || hostExcess() > 0; });
    if (offered_ == nullptr) {
      size_t alone = guestThere_ ? static_cast<size_t>(std::min<uint64_t>(length, hostExcess())) : length;
      hostHashed_ += alone;
      lock.unlock();
      own.update(data, alone);
      data += alone;
      length -= alone;
      continue;
    }
    Md5* guest = offered_;
    const uint8_t* theirs = offeredData_;
    size_t both = std::min(length, offeredLeft_);
    hostHashed_ += both;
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
  guestOffered_ += length;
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
