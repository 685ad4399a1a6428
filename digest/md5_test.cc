/*
 * Checks the incremental MD5 code against the published RFC 1321 vectors and against OpenSSL,
 * which serves as an independent reference. Small helpers make contents and in-memory files, and
 * the tests then take them through single updates, paired updates, whole buffers and open files.
 * How a content is cut, paired or positioned must never show in its digest, so sizes are picked
 * just below, at and above the 64-byte block and the 16384-byte piece. Generators have fixed
 * seeds, so a failing case comes back on the next run.
 */
#include "digest/md5.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "common/stdio_file.h"

namespace drevix {
namespace {

// Goes through digestBuffer rather than Md5 itself, so tests built on this also cover its cutting
// into pieces.
Digest digestOfBytes(const std::vector<uint8_t>& data) {
  Digest digest;
  digestBuffer(data.data(), static_cast<int64_t>(data.size()), digest);
  return digest;
}

Digest digestOfText(const char* text) {
  return digestOfBytes(std::vector<uint8_t>(text, text + std::strlen(text)));
}

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* input;
    const char* digest;
  };
  // The digests are in upper case because toHex spells them so and the comparison is of exact
  // text.
  const Case cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toHex(digestOfText(c.input)), c.digest) << '"' << c.input << '"';
  }
}

// The reference value: EVP_Digest hashes everything in one call and writes its 16 bytes straight
// into the digest. The length it reports is not needed.
Digest opensslMd5(const std::vector<uint8_t>& data) {
  Digest digest;
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest.bytes.data(), &length, EVP_md5(), nullptr);
  return digest;
}

// Lengths around the padding boundaries (55, 56, 63, 64) and the block size
// catch every off-by-one in the tail handling.
TEST(Md5, MatchesOpensslAroundBlockBoundaries) {
  std::mt19937 random(1);
  // With 55 bytes, the 0x80 marker and the 8-byte bit count fill one 64-byte block exactly; with
  // 56 the padding spills into a second. Going up to 300 repeats this edge after one, two, three
  // and four full blocks.
  for (size_t length = 0; length <= 300; ++length) {
    std::vector<uint8_t> data(length);
    for (auto& byte : data) byte = uint8_t(random());
    EXPECT_EQ(digestOfBytes(data), opensslMd5(data)) << "length " << length;
  }
}

TEST(Md5, RandomInputsCutIntoRandomPiecesMatchOpenssl) {
  std::mt19937_64 random(2);
  for (int round = 0; round < 200; ++round) {
    std::vector<uint8_t> data(random() % 200000);
    for (auto& byte : data) byte = uint8_t(random());
    Md5 md5;
    size_t fed = 0;
    while (fed < data.size()) {
      // The + 1 keeps a piece from being empty, so the loop always advances. Odd rounds draw 1 to
      // 100 bytes, which often leaves a block partly filled; even rounds draw up to 70000, which
      // runs through many blocks at once.
      size_t piece = std::min<size_t>(data.size() - fed, random() % (round % 2 ? 100 : 70000) + 1);
      md5.update(data.data() + fed, piece);
      fed += piece;
    }
    EXPECT_EQ(md5.finish(), opensslMd5(data)) << "round " << round << ", " << data.size() << " bytes";
  }
}

// Two contents fed side by side, each from whatever part of a block an
// earlier update left, give each its own digest.
TEST(Md5, UpdateBothGivesEachItsOwnDigest) {
  std::mt19937_64 random(4);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> first(random() % 5000), second(random() % 5000);
    for (auto& byte : first) byte = uint8_t(random());
    for (auto& byte : second) byte = uint8_t(random());
    Md5 a, b;
    // Up to 129 bytes go in first, so the two digests usually stand at different places in their
    // blocks. With 70 and 64 bytes fed, for example, one holds 6 pending bytes and the other none.
    size_t fedA = std::min<size_t>(first.size(), random() % 130);
    size_t fedB = std::min<size_t>(second.size(), random() % 130);
    a.update(first.data(), fedA);
    b.update(second.data(), fedB);
    while (fedA < first.size() || fedB < second.size()) {
      size_t both = std::min(first.size() - fedA, second.size() - fedB);
      // A drawn piece may be 0 here, so updateBoth is also tried with nothing to do; a later draw
      // moves the loop on.
      size_t piece = both == 0 ? 0 : std::min<size_t>(both, random() % (round % 2 ? 200 : 3000));
      Md5::updateBoth(a, first.data() + fedA, b, second.data() + fedB, piece);
      fedA += piece;
      fedB += piece;
      // At least one content is used up now, so no more can be paired. The longer one gets its
      // whole rest alone, the other an empty update, and setting both counts to the end stops the
      // loop.
      if (both == 0) {
        a.update(first.data() + fedA, first.size() - fedA);
        b.update(second.data() + fedB, second.size() - fedB);
        fedA = first.size();
        fedB = second.size();
      }
    }
    EXPECT_EQ(a.finish(), opensslMd5(first)) << "round " << round;
    EXPECT_EQ(b.finish(), opensslMd5(second)) << "round " << round;
  }
}

TEST(Md5, ResetStartsOver) {
  Md5 md5;
  md5.update("garbage", 7);
  // The digest is dropped on purpose: the point is that reset() clears what finish() leaves behind
  // as well as the bytes fed.
  md5.finish();
  md5.reset();
  md5.update("abc", 3);
  EXPECT_EQ(toHex(md5.finish()), "900150983CD24FB0D6963F7D28E17F72");
}

// The applier feeds the digest in 16384-byte pieces; where the pieces are cut
// must not change the result.
TEST(DigestBuffer, PiecesDoNotChangeTheDigest) {
  std::mt19937 random(2);
  // The last size, 100000, is six full pieces and 1696 bytes, so it ends in the middle of both a
  // piece and a block.
  for (size_t size : {size_t{16383}, size_t{16384}, size_t{16385}, size_t{100000}}) {
    std::vector<uint8_t> data(size);
    for (auto& byte : data) byte = uint8_t(random());
    Md5 whole;
    whole.update(data.data(), data.size());
    EXPECT_EQ(digestOfBytes(data), whole.finish()) << size;
    EXPECT_EQ(digestOfBytes(data), opensslMd5(data)) << size;
  }
  Digest digest;
  // A negative length counts as empty content, and the null pointer must then not be read.
  digestBuffer(nullptr, -5, digest);
  EXPECT_EQ(toHex(digest), "D41D8CD98F00B204E9800998ECF8427E");
}

// Takes the generator by reference, so successive calls give different contents.
std::vector<uint8_t> randomData(std::mt19937& random, size_t size) {
  std::vector<uint8_t> data(size);
  for (auto& byte : data) byte = uint8_t(random());
  return data;
}

// `data` as an open file in memory, positioned at its end.
FilePtr memoryFile(const std::vector<uint8_t>& data) {
  int fd = memfd_create("content", 0);
  if (fd < 0) return nullptr;
  // A short write counts as a failure too, since the test would otherwise compare digests of
  // different contents.
  if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
    close(fd);
    return nullptr;
  }
  FilePtr file(fdopen(fd, "rb"));
  // fdopen takes over the descriptor only when it succeeds; after a failure it still has to be
  // closed here.
  if (!file) close(fd);
  return file;
}

// A file open anywhere is digested whole, whatever its size is in pieces.
TEST(DigestFile, WholeContentAcrossPieceBoundaries) {
  std::mt19937 random(3);
  for (size_t size : {size_t{0}, size_t{1}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{100000}}) {
    std::vector<uint8_t> data = randomData(random, size);
    FilePtr file = memoryFile(data);
    ASSERT_TRUE(file);
    // For the sizes 0 and 1 this is past the end of the file, which a seek allows.
    std::fseek(file.get(), 7, SEEK_SET);  // the starting position must not matter
    Digest digest;
    EXPECT_EQ(digestFile(file.get(), digest), 0) << size;
    EXPECT_EQ(digest, opensslMd5(data)) << size;
  }
}

// A file and content in memory digested side by side, whichever is longer.
TEST(DigestFile, BesideContentInMemory) {
  std::mt19937 random(5);
  // Every size meets every other and itself, so the file ends before, with and after the memory.
  // 40000 is two full pieces and 7232 bytes.
  const size_t sizes[] = {0, 1, 16383, 16384, 40000, 100000};
  for (size_t fileSize : sizes) {
    for (size_t besideSize : sizes) {
      std::vector<uint8_t> data = randomData(random, fileSize), beside = randomData(random, besideSize);
      FilePtr file = memoryFile(data);
      ASSERT_TRUE(file);
      Digest digest, besideDigest;
      EXPECT_EQ(digestFileBeside(file.get(), digest, beside.data(), beside.size(), besideDigest), 0);
      EXPECT_EQ(digest, opensslMd5(data)) << fileSize << " beside " << besideSize;
      EXPECT_EQ(besideDigest, opensslMd5(beside)) << fileSize << " beside " << besideSize;
    }
  }
}

// Two files side by side, whichever is longer, around the read pieces.
TEST(DigestFile, TwoFilesBesideEachOther) {
  std::mt19937 random(6);
  const size_t sizes[] = {0, 1, 16383, 16384, 16385, 40000, 100000};
  for (size_t firstSize : sizes) {
    for (size_t secondSize : sizes) {
      std::vector<uint8_t> first = randomData(random, firstSize), second = randomData(random, secondSize);
      FilePtr a = memoryFile(first), b = memoryFile(second);
      ASSERT_TRUE(a && b);
      Digest firstDigest, secondDigest;
      int which = -1;
      ASSERT_EQ(digestFilesBeside(a.get(), firstDigest, b.get(), secondDigest, which), 0);
      EXPECT_EQ(firstDigest, opensslMd5(first)) << firstSize << " beside " << secondSize;
      EXPECT_EQ(secondDigest, opensslMd5(second)) << firstSize << " beside " << secondSize;
    }
  }
}

// A file that cannot be read from its start is told by its place.
TEST(DigestFile, TwoFilesTellWhichFailed) {
  std::vector<uint8_t> data(1000, 7);
  for (int failing = 0; failing < 2; ++failing) {
    // A pipe has no position to seek to, which makes digesting it from its start fail without any
    // damaged file.
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    FilePtr pipeFile(fdopen(ends[0], "rb"));
    ASSERT_TRUE(pipeFile);
    // With no writer left, a read from the pipe would meet its end at once instead of blocking the
    // test.
    close(ends[1]);
    FilePtr good = memoryFile(data);
    ASSERT_TRUE(good);
    // The good file fills both places and the pipe then replaces one, so exactly one of the two
    // can fail.
    FILE* files[2] = {good.get(), good.get()};
    files[failing] = pipeFile.get();
    Digest first, second;
    int which = -1;
    EXPECT_EQ(digestFilesBeside(files[0], first, files[1], second, which), -1);
    EXPECT_EQ(which, failing);
  }
}

// Digests key ordered maps in the order of their bytes, the first byte first.
TEST(Digest, IsOrderedAsItsBytes) {
  Digest low, high, last;
  // Only the last byte is set, to its highest value, yet `high` with a mere 1 in its first byte
  // must come after it. A comparison starting from the last byte would turn the two round.
  low.bytes[15] = 0xff;
  high.bytes[0] = 1;
  last.bytes.fill(0xff);
  EXPECT_LT(Digest{}, low);
  EXPECT_LT(low, high);
  EXPECT_LT(high, last);
  EXPECT_FALSE(high < high);
  EXPECT_EQ(high <=> Digest(high), std::strong_ordering::equal);
}

}  // namespace
}  // namespace drevix
