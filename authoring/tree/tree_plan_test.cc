#include "authoring/tree/tree_plan.h"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "testing/test_util.h"

namespace drevix {
namespace {

// Contents are named by one letter; '0' is the empty content.
Content content(char name) {
  std::string text = name == '0' ? "" : std::string("content ") + name;
  return {testing::digestOf(testing::bytesOf(text)), text.size()};
}

char nameOf(const Digest& digest) {
  for (char c : std::string("0ABCDEFGHIJKLMNOPQRSTUVWXYZ")) {
    if (content(c).digest == digest) return c;
  }
  return '?';
}

// "path@release:A>B" -> one mapping.
TreeMapping mapping(const std::string& text) {
  size_t at = text.find('@'), colon = text.find(':');
  return {text.substr(0, at), static_cast<size_t>(std::stoul(text.substr(at + 1, colon - at - 1))),
          content(text[colon + 1]), content(text[colon + 3])};
}

// The new release, from the mappings: "path@release:A>B" says that its file
// at path has B, "path:B" names a file only it has. Files by path, in order.
struct NewRelease {
  std::vector<std::string> paths;
  std::vector<Content> contents;
};

NewRelease newRelease(const std::vector<std::string>& texts) {
  std::map<std::string, char> files;
  for (const std::string& text : texts) files[text.substr(0, text.find_first_of("@:"))] = text.back();
  NewRelease release;
  for (const auto& [path, name] : files) {
    release.paths.push_back(path);
    release.contents.push_back(content(name));
  }
  return release;
}

// "A>B" -> one existing entry.
EntryKey entry(const std::string& text) {
  Content from = content(text[0]), to = content(text[2]);
  return {from.digest, to.digest, from.size, to.size};
}

std::string fileList(const std::vector<TreeMapping>& mappings, const std::vector<size_t>& indexes) {
  std::string text;
  for (size_t i : indexes) text += (text.empty() ? "" : ",") + mappings[i].path + std::to_string(mappings[i].release);
  return text;
}

// The plan in one line: entries to add with the files they serve; entries
// of PATCH kept (1) or removed (0); conflicts with their files, the new
// release's, and PATCH's entries (#N, 1-based); entries left out and why;
// files that stay.
std::string describe(const TreePlan& plan, const std::vector<TreeMapping>& mappings, const NewRelease& next) {
  std::string text = "add";
  for (const PlannedEntry& e : plan.entries) {
    text += std::string(" ") + nameOf(e.from.digest) + ">" + nameOf(e.to.digest) + "(" + fileList(mappings, e.mappings) + ")";
  }
  text += "; keep ";
  for (bool kept : plan.keep) text += kept ? "1" : "0";
  text += "; there";
  for (size_t e : plan.alreadyThere) text += " #" + std::to_string(e + 1);
  text += "; conflicts";
  for (const TreeConflict& c : plan.conflicts) {
    std::string files = fileList(mappings, c.mappings);
    for (size_t i = 0; i < c.newFiles.size(); ++i) {
      files += (i ? "," : files.empty() ? "new " : " new ") + next.paths[c.newFiles[i]];
    }
    for (size_t e : c.entries) files += " #" + std::to_string(e + 1);
    text += std::string(" ") + nameOf(c.from.digest) + "(" + files + ")";
  }
  text += "; left out";
  for (const LeftOut& l : plan.leftOut) {
    const char* why = l.reason == LeaveOutReason::kEmptyOld   ? "empty old"
                      : l.reason == LeaveOutReason::kEmptyNew ? "empty new"
                                                              : "makes";
    text += std::string(" ") + nameOf(l.from.digest) + ">" + nameOf(l.to.digest) + "(" + why;
    if (l.entry) text += " #" + std::to_string(*l.entry + 1);
    if (!l.mappings.empty()) text.append(" ").append(fileList(mappings, l.mappings));
    text += ")";
  }
  return text + "; unchanged " + std::to_string(plan.unchanged);
}

struct Case {
  const char* name;
  std::vector<std::string> mappings;  // in the pairing's order: path, then release
  std::vector<std::string> existing;
  std::string plan;
};

const Case kCases[] = {
    {"a file that stays as it is needs nothing", {"a@0:A>A"}, {}, "add; keep ; there; conflicts; left out; unchanged 1"},
    {"one entry per old content, for every file with it",
     {"a@0:A>B", "a@1:A>B", "b@0:C>D"},
     {},
     "add A>B(a0,a1) C>D(b0); keep ; there; conflicts; left out; unchanged 0"},
    {"changed in some releases only",
     {"a@0:A>B", "a@1:B>B"},
     {},
     "add A>B(a0); keep ; there; conflicts; left out; unchanged 1"},
    {"identical old files that become different files",
     {"a@0:A>B", "b@0:A>C", "c@0:D>E"},
     {},
     "add D>E(c0); keep ; there; conflicts A(a0,b0); left out; unchanged 0"},
    {"an identical old file of which one copy stays",
     {"a@0:A>B", "b@0:A>A"},
     {},
     "add; keep ; there; conflicts A(a0,b0 new b); left out; unchanged 1"},
    {"copies that all stay are no conflict", {"a@0:A>A", "b@0:A>A"}, {}, "add; keep ; there; conflicts; left out; unchanged 2"},
    {"a conflict across releases", {"a@0:A>B", "b@1:A>C"}, {}, "add; keep ; there; conflicts A(a0,b1); left out; unchanged 0"},
    // A file already at the new release would be changed again: swapped back.
    {"old contents that are other paths' new contents",
     {"x@0:A>B", "y@0:B>A", "z@0:C>A"},
     {},
     "add; keep ; there; conflicts A(x0 new y,z) B(y0 new x); left out C>A(makes z0); unchanged 0"},
    {"a file only the new release has, with an old file's content",
     {"a@0:A>B", "n:A", "m:C"},
     {},
     "add; keep ; there; conflicts A(a0 new n); left out; unchanged 0"},
    {"an existing entry for a content only the new release has conflicts",
     {"a@0:B>C", "n:A"},
     {"A>D"},
     "add B>C(a0); keep 0; there; conflicts A(new n #1); left out; unchanged 0"},
    {"an entry making a content in conflict is left out",
     {"a@0:Z>A", "b@0:A>B", "c@0:A>C"},
     {},
     "add; keep ; there; conflicts A(b0,c0 new a); left out Z>A(makes a0); unchanged 0"},
    // An entry planned for a file makes a content of the new release, which
    // may not find an entry itself; so a chain goes through PATCH's entries.
    {"and so on, along a chain",
     {"b@0:Z>A", "c@0:A>B", "d@0:A>A", "e@0:Q>R"},
     {"Y>Z"},
     "add Q>R(e0); keep 0; there; conflicts A(c0,d0 new b,d); left out Z>A(makes b0) Y>Z(makes #1); unchanged 1"},
    {"an entry making a content that stays is kept",
     {"a@0:Z>A", "b@0:A>A"},
     {},
     "add Z>A(a0); keep ; there; conflicts; left out; unchanged 1"},
    {"an existing entry that agrees needs nothing",
     {"a@0:A>B", "b@0:C>D"},
     {"A>B", "X>Y"},
     "add C>D(b0); keep 11; there #1; conflicts; left out; unchanged 0"},
    {"an existing entry that conflicts is removed",
     {"a@0:A>B"},
     {"A>C"},
     "add; keep 0; there; conflicts A(a0 #1); left out; unchanged 0"},
    {"an existing entry for a file that stays conflicts",
     {"a@0:A>A"},
     {"A>C"},
     "add; keep 0; there; conflicts A(a0 new a #1); left out; unchanged 1"},
    {"an existing entry behind one that agrees still conflicts",
     {"a@0:A>B"},
     {"A>B", "A>C"},
     "add; keep 00; there; conflicts A(a0 #1 #2); left out; unchanged 0"},
    {"an existing entry making a content in conflict is removed",
     {"a@0:A>B", "b@0:A>C"},
     {"W>A", "X>Y"},
     "add; keep 01; there; conflicts A(a0,b0); left out W>A(makes #1); unchanged 0"},
    {"an agreeing existing entry making a content in conflict is removed",
     {"a@0:W>A", "b@0:A>B", "c@0:A>C"},
     {"W>A"},
     "add; keep 0; there; conflicts A(b0,c0 new a); left out W>A(makes #1 a0); unchanged 0"},
    {"an entry an existing conflict leaves without an entry",
     {"a@0:Z>A", "b@0:A>B"},
     {"A>C"},
     "add; keep 0; there; conflicts A(b0 new a #1); left out Z>A(makes a0); unchanged 0"},
    {"empty old files get no entry",
     {"a@0:0>A"},
     {},
     "add; keep ; there; conflicts; left out 0>A(empty old a0); unchanged 0"},
    {"empty new files get no entry",
     {"b@0:B>0"},
     {"Z>B"},
     "add; keep 0; there; conflicts; left out B>0(empty new b0) Z>B(makes #1); unchanged 0"},
    // The new release's empty file stays, so an old one cannot become another.
    {"an empty file in both",
     {"a@0:0>A", "b@0:B>0"},
     {},
     "add; keep ; there; conflicts 0(a0 new b); left out B>0(empty new b0); unchanged 0"},
    {"empty files that stay need nothing", {"a@0:0>0"}, {}, "add; keep ; there; conflicts; left out; unchanged 1"},
};

// The new release's files that an entry would be found for: DrevixApply
// would change a file that already is the new release's file.
std::string foundNewFiles(const NewRelease& next, const std::vector<EntryKey>& entries) {
  EntryLookup lookup(entries);
  std::string found;
  for (size_t i = 0; i < next.paths.size(); ++i) {
    if (lookup(next.contents[i].digest).kind == LookupKind::kFound) found += next.paths[i] + " ";
  }
  return found;
}

TEST(TreePlan, Cases) {
  for (const Case& c : kCases) {
    std::vector<TreeMapping> mappings;
    for (const std::string& text : c.mappings) {
      if (text.find('@') != std::string::npos) mappings.push_back(mapping(text));
    }
    NewRelease next = newRelease(c.mappings);
    std::vector<EntryKey> existing;
    for (const std::string& text : c.existing) existing.push_back(entry(text));
    TreePlan plan = planTree(mappings, next.contents, existing);
    EXPECT_EQ(describe(plan, mappings, next), c.plan) << c.name;
    std::vector<EntryKey> after = entriesAfter(plan, existing);
    EXPECT_TRUE(checkTreeRule(mappings, after).empty()) << c.name;
    EXPECT_EQ(foundNewFiles(next, after), "") << c.name;
  }
}

TEST(TreePlan, LookUpFollowsTheApplier) {
  std::vector<EntryKey> entries = {entry("B>A"), entry("A>C"), entry("A>D"), entry("E>F"), entry("G>F")};
  struct {
    char content;
    LookupKind kind;
    size_t entry;
  } cases[] = {
      {'A', LookupKind::kFound, 1},     // an old digest wins over an earlier new digest
      {'B', LookupKind::kFound, 0},
      {'F', LookupKind::kUpToDate, 4},  // the last entry making it, as the scan leaves it
      {'C', LookupKind::kUpToDate, 1},
      {'Q', LookupKind::kNoEntry, 0},
  };
  EntryLookup lookup(entries);
  for (const auto& c : cases) {
    for (LookupAnswer answer : {lookUp(entries, content(c.content).digest), lookup(content(c.content).digest)}) {
      EXPECT_EQ(answer.kind, c.kind) << c.content;
      if (answer.kind != LookupKind::kNoEntry) {
        EXPECT_EQ(answer.entry, c.entry) << c.content;
      }
    }
  }
}

TEST(TreePlan, CheckTreeRuleFindsEveryWrongAnswer) {
  std::vector<TreeMapping> mappings = {mapping("a@0:A>B"), mapping("b@0:C>C"), mapping("c@0:D>E"),
                                       mapping("d@0:F>G"), mapping("e@1:H>I")};
  std::vector<EntryKey> entries = {entry("A>X"), entry("Q>D"), entry("F>G"), entry("H>C")};
  std::vector<RuleBreak> breaks = checkTreeRule(mappings, entries);
  ASSERT_EQ(breaks.size(), 3u);
  EXPECT_EQ(breaks[0].mapping, 0u);  // made into X, not B
  EXPECT_EQ(breaks[0].answer.kind, LookupKind::kFound);
  EXPECT_EQ(breaks[1].mapping, 2u);  // counts as up to date, but changes
  EXPECT_EQ(breaks[1].answer.kind, LookupKind::kUpToDate);
  EXPECT_EQ(breaks[1].answer.entry, 1u);
  EXPECT_EQ(breaks[2].mapping, 4u);  // made into C, not I
}

// Random trees over a few contents, so that collisions of every kind are
// common: the plan always keeps the rule, a file of the new release is never
// changed, and a file finds no entry only when its content could not have
// one.
TEST(TreePlan, RandomTreesKeepTheRule) {
  std::mt19937 random(11);
  const std::string names = "0ABCDEFG";
  for (int round = 0; round < 3000; ++round) {
    auto pick = [&] { return names[random() % names.size()]; };
    std::vector<TreeMapping> mappings;
    size_t paths = 1 + random() % 6, releases = 1 + random() % 3;
    std::map<size_t, char> newOf;
    NewRelease next;
    for (size_t p = 0; p < paths; ++p) {
      newOf[p] = pick();
      next.paths.push_back("p" + std::to_string(p));
      next.contents.push_back(content(newOf[p]));
    }
    for (size_t p = 0; p < paths; ++p) {
      for (size_t r = 0; r < releases; ++r) {
        if (random() % 3 == 0) continue;
        char from = random() % 3 == 0 ? newOf[p] : pick();
        mappings.push_back({std::string("p").append(std::to_string(p)), r, content(from), content(newOf[p])});
      }
    }
    std::vector<EntryKey> existing;
    for (size_t e = random() % 4; e > 0; --e) {
      char from = pick(), to = pick();
      if (from != to) existing.push_back(entry(std::string{from, '>', to}));
    }
    TreePlan plan = planTree(mappings, next.contents, existing);
    std::vector<EntryKey> after = entriesAfter(plan, existing);
    ASSERT_TRUE(checkTreeRule(mappings, after).empty()) << describe(plan, mappings, next);
    ASSERT_EQ(foundNewFiles(next, after), "") << describe(plan, mappings, next);

    // Every file that finds no entry, and does not stay as it is, has its
    // content in a conflict or left out.
    EntryLookup lookup(after);
    for (const TreeMapping& m : mappings) {
      if (lookup(m.from.digest).kind != LookupKind::kNoEntry || m.from == m.to) continue;
      bool explained = false;
      for (const TreeConflict& c : plan.conflicts) explained |= c.from == m.from;
      for (const LeftOut& l : plan.leftOut) explained |= l.from == m.from;
      ASSERT_TRUE(explained) << m.path << m.release << " in " << describe(plan, mappings, next);
    }
  }
}

}  // namespace
}  // namespace drevix
