// libdrevix as a caller sees it: outcomes and errors by code, and calls on
// several threads at once.
#include "drevix/drevix.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <array>
#include <regex>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "testing/patch_fixtures.h"
#include "format/format.h"
#include "format/stream_codec.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

class Library : public ::testing::Test {
 protected:
  // A patch file turning old into new, entry by entry.
  void writePatch(const std::vector<std::pair<Bytes, Bytes>>& pairs) {
    std::vector<Bytes> entries;
    for (const auto& [from, to] : pairs) {
      entries.push_back(testing::entryBytes(from, to, testing::positionalDelta(from, to)));
    }
    testing::writeFile(patch_, testing::patchFileOf(entries));
  }

  // Must stay declared before patch_ and file_: members are initialised in declaration order, and
  // both initialisers call dir_.file.
  testing::TempDir dir_;
  std::string patch_ = dir_.file("patch"), file_ = dir_.file("file");
  Bytes a_ = testing::randomBytes(3000, 1), b_ = testing::randomBytes(3100, 2), c_ = testing::randomBytes(900, 3);
};

TEST_F(Library, ApplyPatchOutcomesAndErrors) {
  writePatch({{a_, b_}});
  Bytes damaged = testing::readFile(patch_);
  damaged[16] = 'X';  // the first entry header's magic
  struct Case {
    const char* name;
    Bytes file;  // empty: no file
    Bytes patch;
    ErrorCode code;
    ApplyOutcome outcome;
    Bytes after;
  };
  const Case cases[] = {
      {"applied", a_, testing::readFile(patch_), ErrorCode::kOk, ApplyOutcome::kApplied, b_},
      {"up to date", b_, testing::readFile(patch_), ErrorCode::kOk, ApplyOutcome::kUpToDate, b_},
      {"no entry", c_, testing::readFile(patch_), ErrorCode::kOk, ApplyOutcome::kNoEntry, c_},
      {"no patch file", a_, {}, ErrorCode::kOk, ApplyOutcome::kNoEntry, a_},
      {"damaged header", a_, damaged, ErrorCode::kPatchDamaged, ApplyOutcome::kNoEntry, a_},
      {"no old file", {}, testing::readFile(patch_), ErrorCode::kOldUnreadable, ApplyOutcome::kNoEntry, {}},
  };
  // Each row starts with both files removed, because an empty member means the file must be
  // absent, not left over from the row before.
  for (const Case& c : cases) {
    unlink(file_.c_str());
    unlink(patch_.c_str());
    if (!c.file.empty()) testing::writeFile(file_, c.file);
    if (!c.patch.empty()) testing::writeFile(patch_, c.patch);
    // Starts as something other than kNoEntry, so the rows that expect kNoEntry prove that
    // applyPatch sets it.
    ApplyOutcome outcome = ApplyOutcome::kApplied;
    Error error = applyPatch(file_, file_, patch_, outcome);
    EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.detail();
    EXPECT_EQ(error.detail().empty(), error.ok()) << c.name;
    // The outcome is compared on success only; in the failing rows that member is just a filler.
    if (error.ok()) {
      EXPECT_EQ(outcome, c.outcome) << c.name;
    }
    // Checked for failing rows too: after the damaged header the file must still hold a_. An empty
    // member means there is no file to read.
    if (!c.after.empty()) {
      EXPECT_EQ(testing::readFile(file_), c.after) << c.name;
    }
  }
}

TEST_F(Library, FindEntryNamesTheEntry) {
  // The entry for a_ comes second on purpose. Entry numbers count from 1, so the expected 2 would
  // catch both a count from 0 and a lookup that just names the first entry.
  writePatch({{c_, a_}, {a_, b_}});
  testing::writeFile(file_, a_);
  EntryMatch match;
  ASSERT_TRUE(findEntry(file_, patch_, match).ok());
  EXPECT_EQ(match.kind, MatchKind::kFound);
  EXPECT_EQ(match.entryNumber, 2u);
  // b_ is what the second entry produces, so the file now counts as up to date and the match names
  // the entry that leads to it.
  testing::writeFile(file_, b_);
  ASSERT_TRUE(findEntry(file_, patch_, match).ok());
  EXPECT_EQ(match.kind, MatchKind::kUpToDate);
  EXPECT_EQ(match.entryNumber, 2u);

  ApplyOutcome outcome;
  // A default match is not kFound, so applyEntry must turn it down.
  EXPECT_EQ(applyEntry(file_, file_, patch_, EntryMatch{}, outcome).code(), ErrorCode::kInvalidArgument);
}

// A finder answers for many files as findEntry does for each, from headers
// read when it was opened, on several threads at once; what it finds
// applies.
TEST_F(Library, EntryFinderAnswersAsFindEntry) {
  writePatch({{c_, a_}, {a_, b_}});
  const std::vector<std::pair<std::string, Bytes>> files = {
      {"found", a_}, {"up to date", b_}, {"no entry", testing::randomBytes(700, 9)}, {"first entry", c_}};
  EntryFinder finder, none, unopened;
  ASSERT_TRUE(EntryFinder::open(patch_, finder).ok());
  ASSERT_TRUE(EntryFinder::open(dir_.file("absent"), none).ok());
  std::vector<std::thread> threads;
  for (const auto& [name, content] : files) {
    testing::writeFile(dir_.file(name), content);
  }
  for (const auto& file : files) {
    threads.emplace_back([&, name = file.first] {
      EntryMatch expected, found, missing;
      ASSERT_TRUE(findEntry(dir_.file(name), patch_, expected).ok());
      ASSERT_TRUE(finder.find(dir_.file(name), found).ok());
      EXPECT_EQ(found.kind, expected.kind) << name;
      EXPECT_EQ(found.entryNumber, expected.entryNumber) << name;
      EXPECT_EQ(found.entryOffset, expected.entryOffset) << name;
      EXPECT_EQ(found.oldStamp, expected.oldStamp) << name;
      ASSERT_TRUE(none.find(dir_.file(name), missing).ok());
      EXPECT_EQ(missing.kind, MatchKind::kNoEntry) << name;
    });
  }
  for (std::thread& thread : threads) thread.join();

  EntryMatch match;
  EXPECT_EQ(finder.find(dir_.file("absent"), match).code(), ErrorCode::kOldUnreadable);
  EXPECT_EQ(unopened.find(dir_.file("found"), match).code(), ErrorCode::kInvalidArgument);
  ASSERT_TRUE(finder.find(dir_.file("found"), match).ok());
  ApplyOutcome outcome;
  ASSERT_TRUE(applyEntry(dir_.file("found"), dir_.file("found"), patch_, match, outcome).ok());
  EXPECT_EQ(outcome, ApplyOutcome::kApplied);
  EXPECT_EQ(testing::readFile(dir_.file("found")), b_);
}

// A caller that syncs the file system as a whole may have the new file put
// in place without a sync of its own: with every sync failing, such an
// application still succeeds, where an ordinary one is refused.
TEST_F(Library, ApplyWithoutASyncOfEachFile) {
  writePatch({{a_, b_}});
  for (bool syncEach : {true, false}) {
    SCOPED_TRACE(syncEach ? "each file synced" : "the caller syncs");
    testing::writeFile(file_, a_);
    const std::string target = dir_.file(syncEach ? "synced" : "unsynced");
    int result = testing::inChild([&] {
      EntryMatch match;
      if (!findEntry(file_, patch_, match).ok() || match.kind != MatchKind::kFound) return 10;
      if (!testing::withFailingSyncs()) return 11;
      ApplyOptions options;
      options.syncEach = syncEach;
      ApplyOutcome outcome;
      Error error = applyEntry(file_, target, patch_, match, outcome, options);
      if (syncEach) return error.code() == ErrorCode::kCannotWrite && !testing::fileExists(target) ? 0 : 1;
      return error.ok() && outcome == ApplyOutcome::kApplied && testing::readFile(target) == b_ ? 0 : 2;
    });
    EXPECT_EQ(result, 0);
  }
}

// No state is shared: threads applying to different files at once each get
// their own result, and the process's file-creation mask is left alone.
TEST_F(Library, ThreadsApplyAtOnce) {
  constexpr int kThreads = 4, kRounds = 25;
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread has a pair of its own, all held in one shared patch file, so a result that
    // strayed between threads would not compare equal.
    pairs.push_back({testing::randomBytes(20000 + t, 10 + t), testing::randomBytes(21000 + t, 20 + t)});
  }
  writePatch(pairs);
  // The mask belongs to the whole process. Setting 027 here and getting 027 back from the second
  // umask call shows that no thread left it changed; that call also restores the earlier mask.
  mode_t mask = umask(027);
  // One slot per thread, sized before any thread starts, so the threads write without a lock and
  // the vector never moves. The expectations run on the main thread after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      std::string file = dir_.file("file" + std::to_string(t));
      for (int round = 0; round < kRounds && failures[t].empty(); ++round) {
        // The round before left the new content in place, so the old one is written again;
        // otherwise the outcome would be kUpToDate from the second round on.
        testing::writeFile(file, pairs[t].first);
        ApplyOutcome outcome;
        Error error = applyPatch(file, file, patch_, outcome);
        if (error || outcome != ApplyOutcome::kApplied || testing::readFile(file) != pairs[t].second) {
          failures[t] = "round " + std::to_string(round) + ": " + error.detail();
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(umask(mask), 027);
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;
}

// Appending takes whole entries only, never a second one for an old content,
// and leaves the file as it was when it refuses.
TEST_F(Library, AppendEntriesAndVerify) {
  auto entryOf = [](const Bytes& from, const Bytes& to) {
    return testing::entryBytes(from, to, testing::positionalDelta(from, to));
  };
  // ab and ac share the old content a_, so they cannot both be in one patch file; cb starts from
  // c_ and fits beside either.
  const Bytes ab = entryOf(a_, b_), cb = entryOf(c_, b_), ac = entryOf(a_, c_);
  // No patch file exists yet, so this also covers an append that creates one.
  ASSERT_TRUE(appendEntries(patch_, {ab}).ok());
  const Bytes first = testing::readFile(patch_);
  testing::writeFile(dir_.file("text"), "no patch file at all");
  struct Case {
    const char* name;
    std::string patch;
    std::vector<Bytes> entries;
    ErrorCode code;
  };
  // In the first two rows cb alone would be accepted, but its companion repeats an old content, so
  // the whole batch must be refused. Dropping the last byte makes the entry one shorter than its
  // payload length says.
  const Case cases[] = {
      {"an old content the file has", patch_, {cb, ac}, ErrorCode::kRefused},
      {"an old content given twice", patch_, {cb, entryOf(c_, a_)}, ErrorCode::kRefused},
      {"not a whole entry", patch_, {Bytes(cb.begin(), cb.end() - 1)}, ErrorCode::kPatchDamaged},
      {"not a patch file", dir_.file("text"), {cb}, ErrorCode::kPatchDamaged},
      {"no folder for it", dir_.file("none/patch"), {cb}, ErrorCode::kCannotWrite},
  };
  for (const Case& c : cases) {
    Error error = appendEntries(c.patch, c.entries);
    EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.detail();
    EXPECT_FALSE(error.detail().empty()) << c.name;
  }
  // One comparison after all rows shows that none of the refusals on patch_ changed a byte, not
  // even by adding cb from a mixed batch.
  EXPECT_EQ(testing::readFile(patch_), first);

  // cb goes in by itself, so the earlier refusals were due to what came with it.
  ASSERT_TRUE(appendEntries(patch_, {cb}).ok());
  testing::writeFile(file_, c_);
  VerifyReport report;
  // Only the file holding c_ is given, so of the two entries just one can be rebuilt.
  ASSERT_TRUE(verifyPatchFile(patch_, {file_}, report).ok());
  EXPECT_EQ(report.entries, 2u);
  EXPECT_EQ(report.rebuilt, 1u);
  EXPECT_EQ(report.faults, std::vector<std::string>{});
  EXPECT_EQ(verifyPatchFile(dir_.file("text"), {}, report).code(), ErrorCode::kPatchDamaged);
}

// Coded entries, in any codec and among entries of the first kind, are
// appended, applied and verified as entries of the first kind are.
TEST_F(Library, CodedEntriesAmongOthers) {
  using C = StreamCodec;
  const std::array<C, 3> mixes[] = {{C::kLzma2, C::kLzma2, C::kLzma2}, {C::kZstd, C::kBrotli, C::kBzip2},
                                    {C::kBrotli, C::kZstd, C::kLzma2}};
  for (const auto& codecs : mixes) {
    SCOPED_TRACE(std::string(codecName(codecs[0])) + "," + codecName(codecs[1]) + "," + codecName(codecs[2]));
    unlink(patch_.c_str());
    Bytes coded = testing::codedEntryBytes(a_, b_, testing::positionalDelta(a_, b_), codecs);
    Bytes plain = testing::entryBytes(c_, b_, testing::positionalDelta(c_, b_));
    ASSERT_EQ(appendEntries(patch_, {plain, coded}).detail(), "");
    for (const Bytes* old : {&a_, &c_}) {
      testing::writeFile(file_, *old);
      ApplyOutcome outcome = ApplyOutcome::kNoEntry;
      ASSERT_EQ(applyPatch(file_, file_, patch_, outcome).detail(), "");
      EXPECT_EQ(outcome, ApplyOutcome::kApplied);
      EXPECT_EQ(testing::readFile(file_), b_);
    }
    testing::writeFile(file_, a_);
    VerifyReport report;
    ASSERT_TRUE(verifyPatchFile(patch_, {file_}, report).ok());
    EXPECT_EQ(report.rebuilt, 1u);
    EXPECT_EQ(report.faults, std::vector<std::string>{});

    Bytes damaged = testing::readFile(patch_);
    auto [at, length] = testing::codedStreamAt(coded, 1);
    damaged[damaged.size() - coded.size() + at + length / 2] ^= 0x20;
    testing::writeFile(patch_, damaged);
    ASSERT_TRUE(verifyPatchFile(patch_, {}, report).ok());
    ASSERT_FALSE(report.faults.empty());
    EXPECT_EQ(report.faults.front().rfind("entry 2: ", 0), 0u) << report.faults.front();
    ApplyOutcome outcome = ApplyOutcome::kNoEntry;
    EXPECT_EQ(applyPatch(file_, file_, patch_, outcome).code(), ErrorCode::kPatchDamaged);
    EXPECT_EQ(testing::readFile(file_), a_);
  }
}

// Entries made from files or from memory apply, through the library, to
// exactly the new content; what cannot be made says why by its code.
TEST_F(Library, MakeEntriesThatApply) {
  Bytes newer = a_;
  // 300 bytes of b_ go in at offset 1000, which leaves all of a_ present around them. That is why
  // the entry made from a_ must come out smaller than the new content; nothing similar is expected
  // of the one from c_.
  newer.insert(newer.begin() + 1000, b_.begin(), b_.begin() + 300);
  testing::writeFile(dir_.file("old"), a_);
  testing::writeFile(dir_.file("new"), newer);
  std::vector<uint8_t> fromFiles, fromMemory;
  ASSERT_TRUE(makeEntry(dir_.file("old"), dir_.file("new"), fromFiles).ok());
  ASSERT_TRUE(makeEntry(std::span<const uint8_t>(c_), std::span<const uint8_t>(newer), 1234567890, fromMemory).ok());
  EXPECT_LT(fromFiles.size(), newer.size());
  ASSERT_TRUE(appendEntries(patch_, {fromFiles, fromMemory}).ok());
  // The order matters: c_ comes last, so the file finally carries the time given to the entry made
  // from memory, which the stat below checks.
  for (const Bytes& old : {a_, c_}) {
    testing::writeFile(file_, old);
    ApplyOutcome outcome;
    ASSERT_TRUE(applyPatch(file_, file_, patch_, outcome).ok());
    EXPECT_EQ(outcome, ApplyOutcome::kApplied);
    EXPECT_EQ(testing::readFile(file_), newer);
  }
  struct stat status;
  ASSERT_EQ(stat(file_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mtime, 1234567890);

  testing::writeFile(dir_.file("empty"), Bytes{});
  struct Case {
    const char* name;
    std::string old, next;
    ErrorCode code;
  };
  const Case cases[] = {
      {"equal contents", dir_.file("new"), dir_.file("new"), ErrorCode::kRefused},
      {"no old file", dir_.file("none"), dir_.file("new"), ErrorCode::kOldUnreadable},
      {"an empty old file", dir_.file("empty"), dir_.file("new"), ErrorCode::kOldUnreadable},
      {"no new file", dir_.file("old"), dir_.file("none"), ErrorCode::kNewUnreadable},
      {"an empty new file", dir_.file("old"), dir_.file("empty"), ErrorCode::kNewUnreadable},
  };
  for (const Case& c : cases) {
    // Filled beforehand, so an empty vector afterwards proves that a failed makeEntry clears it.
    std::vector<uint8_t> entry{1, 2, 3};
    Error error = makeEntry(c.old, c.next, entry);
    EXPECT_EQ(error.code(), c.code) << c.name << ": " << error.detail();
    EXPECT_TRUE(entry.empty()) << c.name;
  }
  std::vector<uint8_t> entry;
  // Empty contents in memory are a bad argument, while the empty files above count as unreadable.
  EXPECT_EQ(makeEntry(std::span<const uint8_t>(), std::span<const uint8_t>(newer), 0, entry).code(),
            ErrorCode::kInvalidArgument);
  EXPECT_EQ(makeEntry(std::span<const uint8_t>(newer), std::span<const uint8_t>(newer), 0, entry).code(),
            ErrorCode::kRefused);
}

// The code says what failed, whatever the files are called: a folder's name
// that reads like another failure's message changes nothing.
TEST_F(Library, MakeEntryCodesDoNotDependOnNames) {
  for (const char* folder : {"plain", "x is too large", "y changed while z", "a has the same content as b"}) {
    std::string d = dir_.file(folder);
    ASSERT_EQ(mkdir(d.c_str(), 0700), 0) << folder;
    testing::writeFile(d + "/old", a_);
    std::vector<uint8_t> entry;
    Error error = makeEntry(d + "/old", d + "/missing-new", entry);
    EXPECT_EQ(error.code(), ErrorCode::kNewUnreadable) << folder << ": " << error.detail();
    EXPECT_EQ(error.detail(), "cannot open " + d + "/missing-new: No such file or directory");
  }
}

// A whole entry of `payload` bytes (zeros) for the old content `seed`
// names: enough for appendEntries to take it.
std::vector<uint8_t> largeEntry(size_t payload, uint8_t seed) {
  EntryHeader header;
  header.oldDigest.bytes.fill(seed);
  header.newDigest.bytes.fill(static_cast<uint8_t>(seed + 1));
  header.oldSize = 1;
  header.newSize = 1;
  header.payloadLength = static_cast<int64_t>(payload);
  std::vector<uint8_t> entry(kEntryHeaderSize + payload);
  encodeEntryHeader(header, entry.data());
  return entry;
}

// The library never throws: memory that runs out in a public function is
// kNoMemory. appendEntries copies the entries it is given into the edit, so
// entries larger than the room left make it run out.
TEST_F(Library, NoMemoryIsAnErrorNotAnException) {
  if (testing::kUnderAddressSanitizer) GTEST_SKIP() << "the address space cannot be capped under ASan";
  const size_t kPayload = size_t{32} << 20;
  int result = testing::inChild([&] {
    std::vector<std::vector<uint8_t>> entries;
    for (uint8_t seed : {1, 3, 5}) entries.push_back(largeEntry(kPayload, seed));
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    malloc_trim(0);
    size_t mapped = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) mapped = std::stoull(line.substr(7)) * 1024;
    }
    rlimit limit{mapped + (size_t{16} << 20), RLIM_INFINITY};
    if (mapped == 0 || setrlimit(RLIMIT_AS, &limit) != 0) return 101;
    try {
      Error error = appendEntries(patch_, entries);
      return error.code() == ErrorCode::kNoMemory ? 0 : 10 + static_cast<int>(error.code());
    } catch (...) {
      return 102;  // an exception left the library
    }
  });
  EXPECT_EQ(result, 0);
  EXPECT_FALSE(testing::fileExists(patch_));
}

TEST(LibraryErrors, EveryCodeHasItsOwnName) {
  std::set<std::string> names;
  for (int code = 0; code <= static_cast<int>(ErrorCode::kOtherProduct); ++code) {
    std::string name = errorName(static_cast<ErrorCode>(code));
    EXPECT_NE(name, "unknown error") << code;
    EXPECT_TRUE(names.insert(name).second) << name;
  }
  EXPECT_STREQ(errorName(static_cast<ErrorCode>(999)), "unknown error");
}

// The library's version is a release number, MAJOR.MINOR.PATCH, and the one
// the package's programs show: a caller linking libdrevix and a user running
// DrevixTool name the same release.
TEST(LibraryVersion, IsAReleaseNumberAndTheOneDrevixToolShows) {
  const std::string version = versionString();
  EXPECT_TRUE(std::regex_match(version, std::regex("(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)\\.(0|[1-9][0-9]*)"))) << version;
  testing::RunResult shown = testing::runProgram(DREVIX_TOOL_PATH, {"--version"});
  EXPECT_EQ(shown.status, 0) << shown.err;
  EXPECT_EQ(shown.out, "DrevixTool " + version + "\n");
  EXPECT_EQ(shown.err, "");
}

}  // namespace
}  // namespace drevix
