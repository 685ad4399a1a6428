#include "format/lookup_rule.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "testing/test_util.h"

namespace drevix {
namespace {

// Contents are named by one letter.
Digest content(char name) { return testing::digestOf(testing::bytesOf(std::string("content ") + name)); }

// "A>B" -> an entry turning A into B.
EntryKey entry(const std::string& text) { return {content(text[0]), content(text[2]), 1, 1}; }

// The applier copies its cursor whenever an entry becomes the answer and
// stops at the first that settles it; the scan tells both as it goes.
TEST(LookupScan, TellsWhenAnEntryBecomesTheAnswer) {
  const std::vector<EntryKey> entries = {entry("B>A"), entry("C>A"), entry("A>D"), entry("A>E"), entry("F>A")};
  LookupScan scan(content('A'));
  const bool becomes[] = {true, true, true, false, false};
  const bool settled[] = {false, false, true, true, true};
  for (size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(scan.see(i, entries[i].oldDigest, entries[i].newDigest), becomes[i]) << i;
    EXPECT_EQ(scan.settled(), settled[i]) << i;
  }
  EXPECT_EQ(scan.answer().kind, LookupKind::kFound);
  EXPECT_EQ(scan.answer().entry, 2u);
}

// The indexed form answers as a scan over every entry does, for every
// content, over entry lists where every kind of collision is common.
TEST(EntryLookup, AnswersAsTheScanDoes) {
  std::mt19937 random(5);
  const std::string names = "ABCD";
  for (int round = 0; round < 2000; ++round) {
    std::vector<EntryKey> entries;
    for (size_t n = random() % 7; n > 0; --n) {
      entries.push_back(entry(std::string{names[random() % 4], '>', names[random() % 4]}));
    }
    EntryLookup lookup(entries);
    for (char name : names + "E") {
      LookupAnswer indexed = lookup(content(name)), scanned = lookUp(entries, content(name));
      ASSERT_EQ(indexed.kind, scanned.kind) << round << name;
      if (scanned.kind != LookupKind::kNoEntry) {
        ASSERT_EQ(indexed.entry, scanned.entry) << round << name;
      }
    }
  }
}

}  // namespace
}  // namespace drevix
