// Two digests made on two threads, hashed side by side on one of them.
//
// One MD5 leaves most of a core idle (each step waits on the one before),
// so a thread that hashes two contents at once does both in about the time
// of one. The host is a thread digesting content it reads itself (the old
// file while the lookup digests it); the guest is a thread with pieces of
// another content to digest (the new content as it is rebuilt). While both
// are there, each piece the guest offers is hashed by the host beside its
// own bytes, and the guest waits meanwhile, its core free for other work.
// Every digest comes out as if it were made alone.
#ifndef DREVIX_DIGEST_MD5_PAIRING_H_
#define DREVIX_DIGEST_MD5_PAIRING_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "digest/md5.h"

namespace drevix {

class Md5Pairing {
 public:
  Md5Pairing() = default;
  Md5Pairing(const Md5Pairing&) = delete;
  Md5Pairing& operator=(const Md5Pairing&) = delete;

  // The host's side: between these, the thread that called beginHosting
  // feeds its own digest through hostUpdate, and only that thread ends it.
  // `total`, when known, is how much the host will hash in all.
  void beginHosting(uint64_t total = 0);
  void endHosting();
  // Feeds `own`; while a guest is there, waits for its pieces rather than
  // run ahead alone, since every byte hashed alone is one not paired. What
  // the host has beyond all the guest will still offer (both totals known)
  // cannot be paired anyway, and is hashed alone rather than waited over.
  void hostUpdate(Md5& own, const uint8_t* data, size_t length);

  // The guest's side. A guest that has arrived must leave once it offers
  // no more pieces: the host waits for it till then. Arriving again while
  // there changes nothing but a total given; one leaving is enough.
  // `total`, when known, is how much the guest will offer in all.
  void guestArrives(uint64_t total = 0);
  void guestLeaves();
  // Feeds `md5`, through the host while there is one, else on this thread.
  // Returns once all of the piece is hashed.
  void guestUpdate(Md5& md5, const uint8_t* data, size_t length);

  // The host ends its hosting when it leaves, however it leaves.
  class Hosting {
   public:
    explicit Hosting(Md5Pairing* pairing, uint64_t total = 0) : pairing_(pairing) {
      if (pairing_) pairing_->beginHosting(total);
    }
    ~Hosting() {
      if (pairing_) pairing_->endHosting();
    }
    Hosting(const Hosting&) = delete;
    Hosting& operator=(const Hosting&) = delete;

   private:
    Md5Pairing* pairing_;
  };

 private:
  uint64_t hostExcess() const;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool hosting_ = false;
  bool guestThere_ = false;
  uint64_t hostTotal_ = 0, hostHashed_ = 0;     // 0: not told
  uint64_t guestTotal_ = 0, guestOffered_ = 0;  // 0: not told
  // The piece offered, and what of it is not hashed yet; only the host
  // touches them (and the guest's digest) while it hashes outside the lock.
  Md5* offered_ = nullptr;
  const uint8_t* offeredData_ = nullptr;
  size_t offeredLeft_ = 0;
};

// digestFile with the file's content fed through `pairing` as its host.
int digestFile(FILE* file, Digest& digest, Md5Pairing* pairing);

}  // namespace drevix

#endif  // DREVIX_DIGEST_MD5_PAIRING_H_
