#include "applier/overlap.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "digest/md5.h"
#include "format/format.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// What a run tells, and what it leaves at the new path, as text to compare.
std::string told(const LookupAndApply& run, const std::string& newPath) {
  std::string text = std::to_string(static_cast<int>(run.lookupError.code())) + "|" + run.lookupError.detail() + "|" +
                     std::to_string(run.lookup) + "|" + std::to_string(run.cursor.entryOffset) + "|" +
                     (run.applied ? "applied" : "-") + "|" + std::to_string(static_cast<int>(run.applyError.code())) +
                     "|" + run.applyError.detail() + "|" + (run.upToDate ? "up to date" : "-") + "|";
  if (!testing::fileExists(newPath)) return text + "no new file";
  Bytes made = testing::readFile(newPath);
  return text + toHex(testing::digestOf(made));
}

Bytes changed(Bytes content, size_t at, uint8_t mask) {
  content[at] ^= mask;
  return content;
}

// With the rebuild begun before the lookup has its answer, every answer and
// every effect is the one of the lookup followed by the application, which
// a threshold above any file size gives.
TEST(LookUpAndApply, OverlappedAnswersAsOneAfterTheOther) {
  const Bytes a = testing::randomBytes(600000, 81), b = changed(a, 5000, 0x11);
  const Bytes a2 = changed(a, 100, 0x22), other = changed(a, 200, 0x33);
  const Bytes longer = testing::randomBytes(700000, 82);
  // The old digest has far more, or far less, than the new content to pair with.
  const Bytes shorter(b.begin(), b.begin() + 60000);
  Bytes muchLonger = b;
  for (int i = 0; i < 4; ++i) muchLonger.insert(muchLonger.end(), b.begin(), b.end());
  auto entry = [](const Bytes& from, const Bytes& to) {
    return testing::entryBytes(from, to, testing::positionalDelta(from, to));
  };
  Bytes corrupt = entry(a, b);
  corrupt[kEntryHeaderSize + 60] ^= 0xff;  // inside the control stream
  Bytes damagedAfter = testing::patchFileOf({entry(a, b), entry(longer, b)});
  damagedAfter[16 + entry(a, b).size()] = 'X';  // the second header's magic
  Bytes damagedFirst = testing::patchFileOf({entry(longer, b), entry(a, b)});
  damagedFirst[16] = 'X';
  const struct Case {
    const char* name;
    Bytes old;
    Bytes patch;
    bool overlapped;  // the rebuild begun beside the lookup is the one kept
  } cases[] = {
      {"the one entry of its size", a, testing::patchFileOf({entry(longer, a), entry(a, b)}), true},
      {"a new content a tenth of the old", a, testing::patchFileOf({entry(a, shorter)}), true},
      {"a new content five times the old", a, testing::patchFileOf({entry(a, muchLonger)}), true},
      {"already the new content", b, testing::patchFileOf({entry(a, b)}), false},
      {"no entry for it, one of its size", other, testing::patchFileOf({entry(a, b)}), false},
      {"two entries of its size", a2, testing::patchFileOf({entry(a, b), entry(a2, b)}), false},
      {"a damaged entry", a, testing::patchFileOf({corrupt}), false},
      {"a damaged header before any match", a, damagedFirst, false},
      {"a damaged header after the match", a, damagedAfter, true},
      {"no entry of its size", a, testing::patchFileOf({entry(longer, b)}), false},
      {"no patch file", a, {}, false},
  };
  testing::TempDir dir;
  const std::string old = dir.file("old"), patch = dir.file("patch"), target = dir.file("new");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answers[2];
    for (uint64_t from : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
      testing::writeFile(old, c.old);
      unlink(patch.c_str());
      if (!c.patch.empty()) testing::writeFile(patch, c.patch);
      unlink(target.c_str());
      LookupAndApply run;
      lookUpAndApply(old.c_str(), target.c_str(), patch.c_str(), nullptr, true, run, from);
      answers[from == 0] = told(run, target);
      EXPECT_EQ(run.overlapped, from == 0 && c.overlapped);
    }
    EXPECT_EQ(answers[1], answers[0]);
  }
}

// In place, the old file is replaced only once the lookup has found it.
TEST(LookUpAndApply, OverlappedInPlace) {
  const Bytes a = testing::randomBytes(400000, 83), b = changed(a, 7, 0x44);
  testing::TempDir dir;
  const std::string file = dir.file("file"), patch = dir.file("patch");
  testing::writeFile(file, a);
  testing::writeFile(patch, testing::patchFileOf({testing::entryBytes(a, b, testing::positionalDelta(a, b))}));
  LookupAndApply run;
  lookUpAndApply(file.c_str(), file.c_str(), patch.c_str(), nullptr, true, run, 0);
  EXPECT_TRUE(run.overlapped);
  EXPECT_TRUE(run.applyError.ok()) << run.applyError.detail();
  EXPECT_EQ(testing::readFile(file), b);
  lookUpAndApply(file.c_str(), file.c_str(), patch.c_str(), nullptr, true, run, 0);
  EXPECT_EQ(run.lookup, kLookupUpToDate);
  EXPECT_FALSE(run.applied);
  EXPECT_EQ(testing::readFile(file), b);
}

}  // namespace
}  // namespace drevix
