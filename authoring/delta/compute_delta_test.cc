#include "authoring/delta/compute_delta.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "applier/reconstruct.h"
#include "authoring/delta/classic_path.h"
#include "authoring/delta/delta_layout.h"
#include "authoring/delta/seed_path.h"
#include "authoring/delta/seed_finder.h"
#include "authoring/delta/old_index.h"
#include "authoring/patchfile/entry_writer.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// Rebuilds the new content the way the format defines it, refusing anything
// a strict reader would: negative lengths, runs past the end, streams not
// used up exactly.
std::optional<Bytes> applyDelta(const Bytes& oldContent, const Delta& delta, size_t newSize) {
  Bytes out;
  int64_t oldPosition = 0;
  size_t differenceAt = 0, extraAt = 0;
  for (const ControlTuple& t : delta.tuples) {
    // Negative lengths must go first: the casts to unsigned below would turn them into huge
    // values.
    if (t.addLength < 0 || t.extraLength < 0) return std::nullopt;
    // Two non-negative int64_t values cannot overflow a uint64_t sum. The subtraction cannot wrap
    // either, because a tuple gets past this check only if its output still fits in newSize.
    if (static_cast<uint64_t>(t.addLength) + static_cast<uint64_t>(t.extraLength) > newSize - out.size()) {
      return std::nullopt;
    }
    if (static_cast<size_t>(t.addLength) > delta.difference.size() - differenceAt) return std::nullopt;
    if (static_cast<size_t>(t.extraLength) > delta.extra.size() - extraAt) return std::nullopt;
    for (int64_t i = 0; i < t.addLength; ++i) {
      int64_t o = oldPosition + i;
      // An old position before the start or past the end counts as 0 and is not refused here, so
      // tests that care about such runs call addRunOutsideOld as well.
      uint8_t oldByte = o >= 0 && o < static_cast<int64_t>(oldContent.size()) ? oldContent[static_cast<size_t>(o)] : 0;
      // The sum wraps modulo 256, undoing the subtraction that made the difference: old 30 and new
      // 1 store 227, and 227 + 30 = 257 gives 1 again.
      out.push_back(static_cast<uint8_t>(delta.difference[differenceAt++] + oldByte));
    }
    for (int64_t i = 0; i < t.extraLength; ++i) out.push_back(delta.extra[extraAt++]);
    // The seek counts from the end of the add run, and extra bytes do not move the old position.
    // With an add length of 100, 20 extra bytes and a seek of -30, the position moves on by 70.
    oldPosition += t.addLength + t.oldSeek;
  }
  if (out.size() != newSize || differenceAt != delta.difference.size() || extraAt != delta.extra.size()) {
    return std::nullopt;
  }
  return out;
}

// Bytes of the three compressed streams.
size_t payloadOf(const Bytes& oldContent, const Bytes& newContent, const Delta& delta) {
  // The entry is a header of fixed size followed by the streams, so the difference is what the
  // choice of path can influence.
  return testing::entryBytes(oldContent, newContent, delta).size() - kEntryHeaderSize;
}

// ---- generated pairs ----

Bytes cut(const Bytes& bytes, size_t from, size_t to) {
  // Half-open range [from, to) with no bounds check: callers keep from <= to <= bytes.size().
  return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.begin() + static_cast<std::ptrdiff_t>(to));
}

using testing::join;

// The XOR value is 1 to 255, so a draw does change its byte. Positions may repeat, though, so
// `count` is an upper limit on changed bytes. The content must not be empty, or the modulo divides
// by zero.
Bytes withChangedBytes(Bytes bytes, size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  for (size_t k = 0; k < count; ++k) bytes[random() % bytes.size()] ^= static_cast<uint8_t>(1 + random() % 255);
  return bytes;
}

// Inserts `count` pieces of 1 to 300 random bytes, so 30 insertions add at most 9000. Positions
// are drawn from the content as grown so far, and a later piece may land inside an earlier one.
Bytes withInsertions(const Bytes& bytes, size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out = bytes;
  for (size_t k = 0; k < count; ++k) {
    size_t at = random() % out.size();
    // A seed of its own for each piece keeps the pieces from repeating one another: seed 8 with 30
    // insertions uses 800 to 829.
    Bytes piece = testing::randomBytes(1 + random() % 300, seed * 100 + k);
    out.insert(out.begin() + static_cast<std::ptrdiff_t>(at), piece.begin(), piece.end());
  }
  return out;
}

// Removes `count` stretches of 1 to 300 bytes, clipped at the end of the content. The content must
// be far longer than 300 * count, since the modulo fails once nothing is left.
Bytes withDeletions(const Bytes& bytes, size_t count, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out = bytes;
  for (size_t k = 0; k < count; ++k) {
    size_t at = random() % out.size();
    size_t n = std::min<size_t>(1 + random() % 300, out.size() - at);
    out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.begin() + static_cast<std::ptrdiff_t>(at + n));
  }
  return out;
}

// Cuts the content into equal blocks and shuffles them, so the new content holds no new bytes,
// only new neighbours. The last block takes the remainder of the division: 10 bytes in 3 blocks
// give 3, 3 and 4. The order drawn by std::shuffle may differ between standard libraries.
Bytes withBlocksMoved(const Bytes& bytes, size_t blocks, uint32_t seed) {
  std::vector<Bytes> pieces;
  size_t size = bytes.size() / blocks;
  for (size_t k = 0; k < blocks; ++k) {
    pieces.push_back(cut(bytes, k * size, k + 1 == blocks ? bytes.size() : (k + 1) * size));
  }
  std::shuffle(pieces.begin(), pieces.end(), std::mt19937(seed));
  Bytes out;
  for (const Bytes& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

// Long zero runs with a few bytes sprinkled in: every diagonal matches
// almost everywhere, the classic slow case of greedy matchers.
Bytes sparse(size_t size, size_t marks, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(size, 0);
  for (size_t k = 0; k < marks; ++k) out[random() % size] = static_cast<uint8_t>(1 + random() % 255);
  return out;
}

// The table has 17 letters, so `period` may be at most 17; 18 would reach the terminating zero.
// Period 7 with phase 3 starts "defgabc", which is phase 0 read from its fourth byte.
Bytes periodic(size_t size, size_t period, size_t phase) {
  Bytes out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>("abcdefghijklmnopq"[(i + phase) % period]);
  return out;
}

// Machine code in miniature: 8-byte instructions, each ending in the 4-byte
// address of an instruction of the old program.
struct Instruction {
  std::array<uint8_t, 4> head;
  // An index into the old instruction list, not an address; code() turns it into one after
  // allowing for the insertion.
  uint32_t target;
};

// The same arguments give the same list. Old and new programs made by code() with one seed
// therefore share their instructions and differ only by the insertion and the addresses it moves.
std::vector<Instruction> program(size_t count, size_t targets, uint32_t seed) {
  static constexpr uint8_t kOpcodes[] = {0xe8, 0xe9, 0x48, 0x8b, 0x0f};
  std::mt19937 random(seed);
  std::vector<Instruction> list(count);
  for (size_t k = 0; k < count; ++k) {
    list[k].head = {kOpcodes[random() % 5], static_cast<uint8_t>(random() % 8), 0x05, static_cast<uint8_t>(k % 3)};
    list[k].target = static_cast<uint32_t>(random() % targets);
  }
  return list;
}

// The old program with `inserted` instructions put in at `at`: everything
// after moves, and so does every address pointing there.
Bytes code(size_t instructions, size_t at, size_t inserted, uint32_t seed) {
  constexpr uint32_t kBase = 0x401000;
  // Inserted instructions come from the next seed, but their targets are indexes of the old
  // program too, so the loop below can treat both kinds alike.
  std::vector<Instruction> list = program(instructions, instructions, seed);
  std::vector<Instruction> added = program(inserted, instructions, seed + 1);
  list.insert(list.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());
  Bytes out;
  for (const Instruction& instruction : list) {
    uint32_t index = instruction.target;
    // With at = 20000 and inserted = 500, target 19999 stays, while target 20000 becomes 20500 and
    // its address grows by 4000. Such changes are spread over the whole program, not just the part
    // that moved.
    if (index >= at) index += static_cast<uint32_t>(inserted);
    uint32_t address = kBase + 8 * index;
    out.insert(out.end(), instruction.head.begin(), instruction.head.end());
    // Lowest byte first: index 1 gives address 0x401008, stored as 08 10 40 00.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<uint8_t>(address >> (8 * b)));
  }
  return out;
}

// Words from a small vocabulary, like source text.
Bytes text(size_t words, uint32_t seed) {
  static const char* kWords[] = {"return", "const", "function", "if", "else", "node", "kind", "token", "=", "(",
                                 ")",      "{",     "}",        ";", "\n", "  ", "value", "type", "=>", "null"};
  std::mt19937 random(seed);
  std::string s;
  for (size_t k = 0; k < words; ++k) {
    // The modulus must equal the number of entries in kWords. They average 3.1 bytes, 4.1 with the
    // space, so 40000 words make about 164000 bytes, enough for the cuts at 100000 in cases().
    s += kWords[random() % 20];
    s += ' ';
  }
  return testing::bytesOf(s);
}

// One pair for RoundTrips; maxPayload limits the compressed streams in bytes.
struct Case {
  std::string name;
  Bytes oldContent;
  Bytes newContent;
  size_t maxPayload = 0;  // 0: no bound
};

// Bounds are set where new content is almost wholly present in the old, so that a lost match shows
// up as a size. Where unrelated random bytes come in, as with insertions, the pair has no bound
// and only the round trip and the old range are checked.
std::vector<Case> cases() {
  Bytes random = testing::randomBytes(200000, 1);
  Bytes big = testing::randomBytes(1 << 20, 2);
  Bytes zeros = sparse(1 << 21, 40, 3);
  Bytes words = text(40000, 4);
  std::vector<Case> c;
  c.push_back({"identical", random, random, 200});
  c.push_back({"one byte changed in 1 MB", big, withChangedBytes(big, 1, 5), 250});
  c.push_back({"ten bytes changed in 1 MB", big, withChangedBytes(big, 10, 6), 400});
  // 300 changes within 4000 bytes leaves some 13 bytes for a change, its position included.
  c.push_back({"scattered edits", random, withChangedBytes(random, 300, 7), 4000});
  c.push_back({"insertions", random, withInsertions(random, 30, 8), 0});
  c.push_back({"deletions", random, withDeletions(random, 30, 9), 2000});
  c.push_back({"moved blocks", random, withBlocksMoved(random, 16, 10), 2000});
  c.push_back({"unrelated", random, testing::randomBytes(150000, 11), 0});
  c.push_back({"prefix kept, tail new", random, join({cut(random, 0, 100000), testing::randomBytes(5000, 12)}), 0});
  // From here to "both empty" the sizes are extreme: one byte or none on either side. An empty
  // vector's data() may be null, so computeDelta must cope with a null pointer of size 0.
  c.push_back({"one byte, same", {7}, {7}, 0});
  c.push_back({"one byte, different", {7}, {8}, 0});
  c.push_back({"one byte from much", random, {random[1234]}, 0});
  c.push_back({"much from one byte", {42}, random, 0});
  c.push_back({"empty new", random, {}, 0});
  c.push_back({"empty old", {}, random, 0});
  c.push_back({"both empty", {}, {}, 0});
  c.push_back({"zero runs", zeros, sparse(1 << 21, 40, 13), 0});
  c.push_back({"zero runs, a few changes", zeros, withChangedBytes(zeros, 5, 14), 400});
  // The new content is 4096 bytes longer than the old, so a single add run from the start would
  // pass the old end; the rest has to come from a second run or from the extra stream.
  c.push_back({"all zeros, longer", Bytes(1 << 20, 0), Bytes((1 << 20) + 4096, 0), 300});
  // Old byte i + 3 equals new byte i, and so does old byte i + 10 or i - 4: a whole family of
  // diagonals, 7 apart, fits equally well apart from the five changes.
  c.push_back({"periodic, phase moved", periodic(1 << 20, 7, 0), withChangedBytes(periodic(1 << 20, 7, 3), 5, 15), 0});
  // The longest stretch the two share is "abcdefghijklm", 13 bytes, so no long match exists.
  c.push_back({"periodic, other period", periodic(300000, 13, 0), periodic(300000, 17, 0), 0});
  c.push_back({"text with edits", words, withInsertions(withChangedBytes(words, 20, 16), 5, 17), 0});
  // The new program has 60500 instructions of 8 bytes, 484000 bytes, of which 4000 are inserted;
  // the bound is about 5% of it.
  c.push_back({"code with shifted addresses", code(60000, 20000, 0, 18), code(60000, 20000, 500, 18), 25000});
  // Old contents holding two similar regions (two releases side by side, a
  // bundle with a vendored copy): the path must not lose its way between them.
  Bytes release1 = code(40000, 15000, 0, 19);
  Bytes release2 = withChangedBytes(code(40000, 15000, 300, 19), 50, 20);
  // Derived from release2, so that is the region to follow. Trying both orders below shows that
  // the choice does not hang on which region comes first.
  Bytes release3 = withInsertions(withChangedBytes(release2, 30, 21), 10, 22);
  c.push_back({"two releases side by side, new follows the second", join({release1, release2}), release3, 0});
  c.push_back({"two releases side by side, new follows the first", join({release2, release1}), release3, 0});
  Bytes vendored = withChangedBytes(words, 200, 23);
  c.push_back({"bundle with a vendored copy",
               join({cut(words, 0, 100000), vendored, cut(words, 100000, words.size())}),
               join({withChangedBytes(cut(words, 0, 100000), 20, 24), vendored, cut(words, 100000, words.size())}),
               0});
  return c;
}

TEST(Matcher, RoundTrips) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    Delta delta;
    ASSERT_EQ(computeDelta(c.oldContent.data(), c.oldContent.size(), c.newContent.data(), c.newContent.size(), delta)
                  .detail(),
              "");
    std::optional<Bytes> rebuilt = applyDelta(c.oldContent, delta, c.newContent.size());
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_TRUE(*rebuilt == c.newContent);
    EXPECT_EQ(addRunOutsideOld(delta.tuples, static_cast<int64_t>(c.oldContent.size())), "");
    if (c.maxPayload != 0) {
      EXPECT_LE(payloadOf(c.oldContent, c.newContent, delta), c.maxPayload);
    }
  }
}

// Random content that was shifted, not rewritten, must not cost like random
// content: most of it is found again.
TEST(Matcher, FindsWhatMoved) {
  Bytes oldContent = testing::randomBytes(300000, 20);
  const Bytes news[] = {withInsertions(oldContent, 30, 21), withBlocksMoved(oldContent, 40, 22),
                        withDeletions(oldContent, 30, 23)};
  for (const Bytes& newContent : news) {
    Delta delta;
    ASSERT_EQ(computeDelta(oldContent.data(), oldContent.size(), newContent.data(), newContent.size(), delta).detail(),
              "");
    EXPECT_EQ(addRunOutsideOld(delta.tuples, static_cast<int64_t>(oldContent.size())), "");
    EXPECT_LT(delta.extra.size(), 12000u);
    EXPECT_LT(payloadOf(oldContent, newContent, delta), newContent.size() / 20);
  }
}

// The same input gives the same delta: patches can be rebuilt and compared.
TEST(Matcher, IsDeterministic) {
  Bytes oldContent = code(20000, 5000, 0, 30);
  Bytes newContent = code(20000, 5000, 200, 30);
  Delta a, b;
  ASSERT_EQ(computeDelta(oldContent.data(), oldContent.size(), newContent.data(), newContent.size(), a).detail(), "");
  ASSERT_EQ(computeDelta(oldContent.data(), oldContent.size(), newContent.data(), newContent.size(), b).detail(), "");
  EXPECT_EQ(a.tuples, b.tuples);
  EXPECT_EQ(a.difference, b.difference);
  EXPECT_EQ(a.extra, b.extra);
}

TEST(Matcher, ReportsProgressNowAndThen) {
  Bytes oldContent = testing::randomBytes(1 << 20, 40);
  Bytes newContent = withInsertions(oldContent, 50, 41);
  std::vector<std::pair<std::string, double>> calls;
  Delta delta;
  ASSERT_EQ(computeDelta(oldContent.data(), oldContent.size(), newContent.data(), newContent.size(), delta,
                         [&](const char* phase, double fraction) { calls.emplace_back(phase, fraction); }).detail(),
            "");
  ASSERT_FALSE(calls.empty());
  EXPECT_LT(calls.size(), 100u);
  EXPECT_EQ(calls.front().first, "sorting");
  EXPECT_EQ(calls.back(), std::make_pair(std::string("matching"), 1.0));
  bool matching = false;
  double last = 0;
  for (const auto& [phase, fraction] : calls) {
    ASSERT_TRUE(phase == "sorting" || phase == "matching") << phase;
    if (phase == "matching" && !matching) {
      matching = true;
      last = 0;
    }
    EXPECT_FALSE(matching && phase == "sorting") << "sorting after matching";
    EXPECT_GE(fraction, last);
    EXPECT_LE(fraction, 1.0);
    last = fraction;
  }
}

// Where a delta is small, the fixed costs of the compressed streams decide,
// and the cost model can misjudge them: the result is then never larger than
// the seed-based greedy path's or the classic one's, which also rebuild the
// new content and add only to old bytes that exist.
std::vector<std::pair<Bytes, Bytes>> smallDeltaPairs() {
  Bytes random = testing::randomBytes(30000, 60);
  Bytes words = text(6000, 61);
  return {
      {random, withChangedBytes(random, 3, 62)},
      {random, withInsertions(random, 2, 63)},
      {words, withDeletions(words, 3, 64)},
      {code(3000, 1000, 0, 65), code(3000, 1000, 4, 65)},
      {random, withBlocksMoved(random, 4, 66)},
      {sparse(100000, 30, 67), withChangedBytes(sparse(100000, 30, 67), 4, 68)},
      {random, join({testing::randomBytes(300, 69), withChangedBytes(random, 2, 70)})},
  };
}

TEST(Matcher, SmallDeltasAreNeverLargerThanTheGreedyPaths) {
  for (const auto& [oldContent, newContent] : smallDeltaPairs()) {
    Delta delta;
    ASSERT_EQ(computeDelta(oldContent.data(), oldContent.size(), newContent.data(), newContent.size(), delta).detail(),
              "");
    ContentPair pair{oldContent.data(), static_cast<int64_t>(oldContent.size()), newContent.data(),
                     static_cast<int64_t>(newContent.size())};
    EXPECT_EQ(addRunOutsideOld(delta.tuples, pair.oldSize), "");
    OldIndex wholeOld;  // no stretches: every old byte indexed
    ASSERT_EQ(wholeOld.build(pair, {}).detail(), "");
    const std::vector<drevix::Run> paths[] = {seedPath(pair, findSeeds(wholeOld, pair, {}, {})),
                                              classicPath(pair, wholeOld, {})};
    for (const std::vector<drevix::Run>& runs : paths) {
      int64_t covered = 0;
      for (const drevix::Run& run : runs) {
        EXPECT_EQ(run.start, covered);
        EXPECT_GT(run.length, 0);
        covered += run.length;
        // Readers differ about old bytes that do not exist.
        if (run.add) {
          EXPECT_TRUE(run.start + run.diagonal >= 0 && run.start + run.length + run.diagonal <= pair.oldSize);
        }
      }
      EXPECT_EQ(covered, pair.newSize);
      Delta greedy = deltaOf(pair, runs);
      EXPECT_EQ(addRunOutsideOld(greedy.tuples, pair.oldSize), "");
      std::optional<Bytes> rebuilt = applyDelta(oldContent, greedy, newContent.size());
      ASSERT_TRUE(rebuilt.has_value());
      EXPECT_TRUE(*rebuilt == newContent);
      size_t ours = payloadOf(oldContent, newContent, delta);
      size_t theirs = payloadOf(oldContent, newContent, greedy);
      EXPECT_LE(ours, theirs);
    }
  }
}

// The trials of a small delta compress streams as its entry holds them;
// the entry takes those of the path chosen instead of compressing them
// again, and must come out the same bytes as one that compresses all three.
TEST(Matcher, StreamsKeptFromTheTrialsAreTheEntrysOwn) {
  std::vector<std::pair<Bytes, Bytes>> pairs = smallDeltaPairs();
  Bytes zeros = join({Bytes(300000, 0), testing::randomBytes(2000, 71), Bytes(300000, 0)});
  pairs.push_back({zeros, withChangedBytes(zeros, 5, 72)});
  // Text whose greedy path comes close enough to be measured whole.
  Bytes words = text(40000, 73);
  pairs.push_back({words, withChangedBytes(withDeletions(words, 2, 73), 2, 73)});
  size_t kept[3] = {};
  for (const auto& [oldContent, newContent] : pairs) {
    ContentPair pair{oldContent.data(), static_cast<int64_t>(oldContent.size()), newContent.data(),
                     static_cast<int64_t>(newContent.size())};
    std::vector<drevix::Run> path;
    CompressedStreams streams;
    ASSERT_EQ(computeDeltaPath(pair, path, {}, &streams).detail(), "");
    kept[0] += !streams.control.empty();
    kept[1] += !streams.difference.empty();
    kept[2] += !streams.extra.empty();
    EntryIdentity identity = testing::identityOf(oldContent, newContent, 0);
    Bytes taken, fresh;
    ASSERT_EQ(writeEntry(identity, pair, path, taken, &streams).detail(), "");
    ASSERT_EQ(writeEntry(identity, pair, path, fresh).detail(), "");
    EXPECT_TRUE(taken == fresh);
    EXPECT_EQ(applyDelta(oldContent, deltaOf(pair, path), newContent.size()), newContent);
  }
  // Each stream is taken from the trials somewhere above.
  EXPECT_GT(kept[0], 0u);
  EXPECT_GT(kept[1], 0u);
  EXPECT_GT(kept[2], 0u);
}

// Past the old content the applier adds nothing, so new bytes there that
// are zero, or small, look like a match running on; before the old content
// likewise. Strict readers refuse add runs that reach there, so none may.
TEST(Matcher, AddsOnlyToOldBytesThatExist) {
  Bytes random = testing::randomBytes(100000, 80);
  Bytes zeros(4096, 0);
  Bytes small = sparse(4096, 100, 81);
  for (uint8_t& b : small) b = b % 4;
  Bytes big = testing::randomBytes(1 << 20, 82);
  const struct {
    const char* name;
    Bytes oldContent;
    Bytes newContent;
  } pairs[] = {
      {"zeros after the old end", random, join({random, zeros})},
      {"small bytes after the old end", random, join({random, small})},
      {"old zeros running on past the end", join({random, Bytes(1000, 0)}), join({random, Bytes(3000, 0)})},
      {"zeros before the old start", join({Bytes(2000, 0), random}), join({zeros, random})},
      {"moved, zeros before a piece from the start",
       random,
       join({cut(random, 5000, random.size()), Bytes(10, 0), cut(random, 0, 100)})},
      // Too many changes for the small-delta trials: the main path's layout.
      {"changed throughout, zeros after the old end", big, join({withChangedBytes(big, 100000, 83), zeros})},
  };
  for (const auto& c : pairs) {
    SCOPED_TRACE(c.name);
    Delta delta;
    ASSERT_EQ(computeDelta(c.oldContent.data(), c.oldContent.size(), c.newContent.data(), c.newContent.size(), delta)
                  .detail(),
              "");
    EXPECT_EQ(addRunOutsideOld(delta.tuples, static_cast<int64_t>(c.oldContent.size())), "");
    std::optional<Bytes> rebuilt = applyDelta(c.oldContent, delta, c.newContent.size());
    ASSERT_TRUE(rebuilt.has_value());
    EXPECT_TRUE(*rebuilt == c.newContent);
  }
}

// The real reader accepts what the compute_delta produces.
TEST(Matcher, ReconstructsThroughTheApplier) {
  Bytes oldContent = code(30000, 10000, 0, 50);
  Bytes newContent = withChangedBytes(code(30000, 10000, 300, 50), 20, 51);
  Delta delta;
  ASSERT_EQ(computeDelta(oldContent.data(), oldContent.size(), newContent.data(), newContent.size(), delta).detail(),
            "");
  Bytes entry = testing::entryBytes(oldContent, newContent, delta);

  FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(std::fwrite(entry.data(), 1, entry.size(), file), entry.size());
  ASSERT_EQ(std::fseek(file, static_cast<long>(kEntryHeaderSize), SEEK_SET), 0);
  Bytes rebuilt(newContent.size());
  int result = reconstructNewData(file, entry.data(), oldContent.data(), rebuilt.data());
  std::fclose(file);
  EXPECT_EQ(result, kReconstructOk);
  EXPECT_TRUE(rebuilt == newContent);
}

}  // namespace
}  // namespace drevix
