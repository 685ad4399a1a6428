#include "digest/md5_pairing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <random>
#include <thread>
#include <vector>

namespace drevix {
namespace {

Digest opensslMd5(const std::vector<uint8_t>& data) {
  Digest digest;
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.bytes.data(), &length, EVP_md5(), nullptr);
  return digest;
}

std::vector<uint8_t> randomBytes(std::mt19937_64& random, size_t size) {
  std::vector<uint8_t> bytes(size);
  for (auto& byte : bytes) byte = uint8_t(random());
  return bytes;
}

// Feeds `data` in pieces of 1 to `most` bytes.
template <typename Feed>
void inPieces(std::mt19937_64& random, const std::vector<uint8_t>& data, size_t most, Feed feed) {
  for (size_t at = 0; at < data.size();) {
    size_t piece = std::min<size_t>(data.size() - at, random() % most + 1);
    feed(data.data() + at, piece);
    at += piece;
  }
}

// Whoever runs out first, whatever the pieces and whether or not the two
// ever meet, each digest is its content's.
TEST(Md5Pairing, EachDigestIsItsOwnContents) {
  struct Case {
    size_t hostSize, guestSize, hostPiece, guestPiece;
    bool guestArrives;
    // The totals each side tells (0: none), right or wrong: they only say
    // when the host may hash alone.
    uint64_t hostTold, guestTold;
  };
  const Case cases[] = {
      {1 << 20, 1 << 20, 16384, 262144, true, 0, 0},  // as DrevixApply feeds them
      {1 << 20, 100000, 16384, 262144, true, 0, 0},   // the guest leaves first
      {100000, 1 << 20, 16384, 262144, true, 0, 0},   // the host leaves first, mid-piece
      {300000, 300000, 1000, 77, true, 0, 0},         // odd pieces, off any block
      {300000, 300000, 77, 1000, true, 0, 0},
      {0, 200000, 16384, 4096, true, 0, 0},           // a host with nothing to hash
      {200000, 0, 16384, 4096, true, 0, 0},           // a guest that offers nothing
      {300000, 300000, 5000, 7000, false, 0, 0},      // offers without arriving still pair
      {1 << 20, 300000, 16384, 262144, true, 1 << 20, 300000},  // the host's excess hashed alone first
      {300000, 1 << 20, 16384, 262144, true, 300000, 1 << 20},
      {1 << 20, 300000, 16384, 65536, true, 100, 1 << 30},      // totals far off
      {300000, 1 << 20, 16384, 65536, true, 1 << 30, 100},
  };
  std::mt19937_64 random(7);
  for (const Case& c : cases) {
    for (int round = 0; round < 4; ++round) {
      std::vector<uint8_t> hostContent = randomBytes(random, c.hostSize);
      std::vector<uint8_t> guestContent = randomBytes(random, c.guestSize);
      Md5Pairing pairing;
      Md5 hostMd5, guestMd5;
      std::mt19937_64 hostRandom(random()), guestRandom(random());
      std::thread guest([&] {
        if (c.guestArrives) pairing.guestArrives(c.guestTold);
        inPieces(guestRandom, guestContent, c.guestPiece,
                 [&](const uint8_t* data, size_t length) { pairing.guestUpdate(guestMd5, data, length); });
        if (c.guestArrives) pairing.guestLeaves();
      });
      {
        Md5Pairing::Hosting hosting(&pairing, c.hostTold);
        inPieces(hostRandom, hostContent, c.hostPiece,
                 [&](const uint8_t* data, size_t length) { pairing.hostUpdate(hostMd5, data, length); });
      }
      guest.join();
      EXPECT_EQ(hostMd5.finish(), opensslMd5(hostContent)) << c.hostSize << " " << c.guestSize;
      EXPECT_EQ(guestMd5.finish(), opensslMd5(guestContent)) << c.hostSize << " " << c.guestSize;
    }
  }
}

TEST(Md5Pairing, GuestWithoutAHostHashesAlone) {
  std::mt19937_64 random(8);
  std::vector<uint8_t> content = randomBytes(random, 70000);
  Md5Pairing pairing;
  Md5 md5;
  pairing.guestArrives();
  inPieces(random, content, 9000, [&](const uint8_t* data, size_t length) { pairing.guestUpdate(md5, data, length); });
  pairing.guestLeaves();
  EXPECT_EQ(md5.finish(), opensslMd5(content));
}

}  // namespace
}  // namespace drevix
