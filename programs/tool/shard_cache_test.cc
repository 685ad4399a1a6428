// Black-box tests of DrevixTool add --shard and --cache: parts built apart
// and merged are the patch file of one run, byte for byte; entries taken
// from a cache are those a build makes; a cache is shared safely.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "authoring/patchfile/entry_cache.h"
#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/patch_file.h"
#include "common/directory.h"
#include "testing/patch_fixtures.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::RunResult;

const std::string kTool = DREVIX_TOOL_PATH;
constexpr int64_t kNewSeconds = 1234567890;

// A release folder: each path with its content.
using Folder = std::map<std::string, Bytes>;

void makeFolder(const std::string& root, const Folder& folder) {
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0) << root;
  for (const auto& [path, content] : folder) {
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      mkdir((root + "/" + path.substr(0, slash)).c_str(), 0755);
    }
    std::string full = root + "/" + path;
    testing::writeFile(full, content);
    timeval times[2] = {{kNewSeconds, 0}, {kNewSeconds, 0}};
    ASSERT_EQ(utimes(full.c_str(), times), 0) << full;
  }
}

// Content `seed` of `size` bytes, and the same with a few bytes changed.
Bytes content(size_t size, uint64_t seed) { return testing::randomBytes(size, seed); }
Bytes edited(Bytes bytes, uint64_t seed) {
  for (size_t at = seed % 97; at < bytes.size(); at += 1000 + seed % 500) bytes[at] ^= static_cast<uint8_t>(seed | 1);
  return bytes;
}

// Runs the tool in `dir` with `env` ("NAME=VALUE") set, so that the names it
// prints are the short ones given.
RunResult toolIn(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& env = {}) {
  std::vector<std::string> all = {"-c", "cd \"$0\" && exec env \"$@\"", dir};
  all.insert(all.end(), env.begin(), env.end());
  all.push_back(kTool);
  all.insert(all.end(), args.begin(), args.end());
  return testing::runProgram("/bin/sh", all);
}

mode_t currentUmask() {
  mode_t mask = umask(0);
  umask(mask);
  return mask;
}

size_t entryCount(const std::string& patch) {
  PatchIndex index;
  EXPECT_EQ(readPatchIndex(patch, index).detail(), "") << patch;
  return index.entries.size();
}

// The summary line of a report: its last line.
std::string summaryOf(const std::string& report) {
  size_t start = report.rfind('\n', report.size() - 2);
  return report.substr(start == std::string::npos ? 0 : start + 1);
}

struct ShardCase {
  const char* name;
  std::map<std::string, Folder> folders;  // the old releases and "new"
  std::vector<std::string> olds;
  bool problems;  // the trees have conflicts or entries left out
};

void PrintTo(const ShardCase& c, std::ostream* out) { *out << c.name; }

const Bytes kBig = content(60'000, 1), kMid = content(9'000, 2), kSmall = content(700, 3), kTiny = content(90, 4);

const ShardCase kShardCases[] = {
    {"ChangesOfManySizesInTwoReleases",
     {{"r1", {{"big.bin", kBig}, {"lib/mid.js", kMid}, {"lib/small.js", kSmall}, {"tiny", kTiny},
              {"same", content(500, 5)}, {"gone", content(300, 6)}}},
      {"r2", {{"big.bin", edited(kBig, 7)}, {"lib/mid.js", kMid}, {"lib/small.js", edited(kSmall, 8)},
              {"tiny", kTiny}, {"same", content(500, 5)}}},
      {"new", {{"big.bin", edited(kBig, 9)}, {"lib/mid.js", edited(kMid, 10)}, {"lib/small.js", edited(kSmall, 11)},
               {"tiny", edited(kTiny, 12)}, {"same", content(500, 5)}, {"added", content(50, 13)}}}},
     {"r1", "r2"},
     false},
    {"ConflictsAndEntriesLeftOut",
     {{"r1", {{"a", kSmall}, {"b", kSmall}, {"c", kMid}, {"d", kTiny}, {"e", content(400, 14)}, {"f", kBig}}},
      {"new", {{"a", edited(kSmall, 15)}, {"b", edited(kSmall, 16)}, {"c", edited(kMid, 17)}, {"d", Bytes{}},
               {"e", kTiny}, {"f", edited(kBig, 18)}}}},
     {"r1"},
     true},
    {"OneEntry",
     {{"r1", {{"only", kMid}, {"same", kTiny}}}, {"new", {{"only", edited(kMid, 19)}, {"same", kTiny}}}},
     {"r1"},
     false},
    {"NothingChanges", {{"r1", {{"a", kTiny}}}, {"new", {{"a", kTiny}}}}, {"r1"}, false},
};

class ShardedAdd : public ::testing::TestWithParam<ShardCase> {
 protected:
  void SetUp() override {
    for (const auto& [name, folder] : GetParam().folders) makeFolder(dir_.file(name), folder);
  }
  std::vector<std::string> addArgs(const std::vector<std::string>& options, const std::string& patch) {
    std::vector<std::string> args = {"add", "-q", "--tree"};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(patch);
    args.insert(args.end(), GetParam().olds.begin(), GetParam().olds.end());
    args.push_back("new");
    return args;
  }
  RunResult tool(const std::vector<std::string>& args) { return toolIn(dir_.path(), args); }

  testing::TempDir dir_;
};

// Every part, merged in order, gives the unsharded patch file, for one
// part, a few, and more parts than entries; every part reports the same
// conflicts and entries left out as the one run.
TEST_P(ShardedAdd, MergedPartsAreTheUnshardedPatchFile) {
  RunResult whole = tool(addArgs({}, "whole.patch"));
  ASSERT_EQ(whole.status, 0) << whole.err;
  EXPECT_EQ(whole.out, "");
  EXPECT_EQ(!whole.err.empty(), GetParam().problems) << whole.err;
  size_t entries = entryCount(dir_.file("whole.patch"));
  for (size_t count : {size_t{1}, size_t{2}, size_t{3}, entries + 2}) {
    std::vector<std::string> merge = {"merge", "-q", "merged" + std::to_string(count)};
    size_t total = 0;
    for (size_t index = 1; index <= count; ++index) {
      std::string part = "part" + std::to_string(index) + "of" + std::to_string(count);
      RunResult run = tool(addArgs({"--shard", std::to_string(index) + "/" + std::to_string(count)}, part));
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.err, whole.err) << part;
      total += entryCount(dir_.file(part));
      merge.push_back(part);
    }
    EXPECT_EQ(total, entries) << count;
    RunResult merged = tool(merge);
    ASSERT_EQ(merged.status, 0) << merged.err;
    EXPECT_EQ(testing::readFile(dir_.file(merge[2])), testing::readFile(dir_.file("whole.patch")))
        << count << " parts";
  }
}

INSTANTIATE_TEST_SUITE_P(Trees, ShardedAdd, ::testing::ValuesIn(kShardCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The trees of the first case, for the tests of one tree.
class ShardAndCache : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& [name, folder] : kShardCases[0].folders) makeFolder(dir_.file(name), folder);
  }
  RunResult tool(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return toolIn(dir_.path(), args, env);
  }
  RunResult addTree(const std::vector<std::string>& options, const std::string& patch) {
    std::vector<std::string> args = {"add", "--tree"};
    args.insert(args.end(), options.begin(), options.end());
    for (const char* operand : {"r1", "r2", "new"}) args.push_back(operand);
    args.insert(args.end() - 3, patch);
    return tool(args);
  }
  Bytes file(const std::string& name) { return testing::readFile(dir_.file(name)); }
  // The entry files in the cache folder, and the side files left there.
  std::vector<std::string> cacheNames(const std::string& cache, bool side) {
    std::vector<std::string> names;
    for (const std::string& name : sortedNames(dir_.file(cache))) {
      if ((name[0] == '.') == side) names.push_back(name);
    }
    return names;
  }

  testing::TempDir dir_;
};

TEST_F(ShardAndCache, ReportsTellThePartAndTheEntriesTakenFromTheCache) {
  RunResult run = addTree({"--shard", "2/3", "--json"}, "p");
  ASSERT_EQ(run.status, 0) << run.err;
  size_t at = run.out.find("\"shard\": {\"index\": 2, \"count\": 3, \"planned\": 6, \"first\": ");
  EXPECT_NE(at, std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("entriesFromCache"), std::string::npos);
  run = addTree({"--shard=3/3", "--cache", "c"}, "q");
  ASSERT_EQ(run.status, 0) << run.err;
  size_t added = entryCount(dir_.file("q"));
  EXPECT_EQ(summaryOf(run.out), "q: " + std::to_string(added) + (added == 1 ? " entry" : " entries") +
                                    " added (shard 3/3 of 6 planned; 0 from the cache), 0 already there, 0 removed; "
                                    "0 conflicts, 0 left out; files: 2 unchanged, 1 new, 1 removed, 0 skipped\n");
  run = addTree({"--cache", "c", "--json"}, "r");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(",\n  \"entriesFromCache\": " + std::to_string(added) + "}\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("\"shard\""), std::string::npos);
}

// A second run takes every entry from the cache, builds none, and writes
// the same bytes as a run without it; a run that shares part of the work
// takes that part.
TEST_F(ShardAndCache, CacheHitsGiveTheBytesOfAFreshBuild) {
  ASSERT_EQ(addTree({"-q"}, "fresh").status, 0);
  RunResult first = addTree({"--cache", "cache"}, "first");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(summaryOf(first.out).find(" added (0 from the cache), "), std::string::npos) << first.out;
  EXPECT_EQ(cacheNames("cache", false).size(), 6u);
  EXPECT_TRUE(cacheNames("cache", true).empty());
  struct stat status;
  ASSERT_EQ(stat(dir_.file("cache").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700 & ~currentUmask());
  for (const std::string& name : cacheNames("cache", false)) {
    ASSERT_EQ(stat((dir_.file("cache") + "/" + name).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600 & ~currentUmask()) << name;
    // Each is a patch file of its one entry, which verify passes.
    RunResult verify = tool({"verify", "-q", "cache/" + name});
    EXPECT_EQ(verify.status, 0) << name << verify.out;
  }
  RunResult second = addTree({"--cache", "cache", "-j", "1"}, "second");
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(summaryOf(second.out).find("6 entries added (6 from the cache), "), std::string::npos) << second.out;
  EXPECT_EQ(file("first"), file("fresh"));
  EXPECT_EQ(file("second"), file("fresh"));
  // The same report, but for the count.
  EXPECT_EQ(second.out, [&] {
    std::string text = first.out;
    size_t at = text.find("(0 from the cache)");
    text.replace(at, 18, "(6 from the cache)");
    at = text.find("first:");
    while (at != std::string::npos) {
      text.replace(at, 6, "second:");
      at = text.find("first:", at);
    }
    return text;
  }());

  // Shards share the cache: a part already built by a whole run is taken.
  RunResult part = addTree({"--shard", "1/2", "--cache", "cache"}, "part");
  ASSERT_EQ(part.status, 0) << part.err;
  size_t inPart = entryCount(dir_.file("part"));
  EXPECT_NE(summaryOf(part.out).find(" of 6 planned; " + std::to_string(inPart) + " from the cache)"),
            std::string::npos)
      << part.out;
}

// The plain form of add takes a cached entry as it is: a sound entry put
// there by hand for the pair, though not the one the engine makes, is
// copied into the patch file, which shows that nothing was built.
TEST_F(ShardAndCache, PlainAddTakesTheCachedEntryWithoutBuilding) {
  Bytes oldContent = testing::readFile(dir_.file("r1/big.bin"));
  Bytes newContent = testing::readFile(dir_.file("new/big.bin"));
  uint64_t newTime = fileTimeFromUnixSeconds(kNewSeconds);
  // All of the new content as extra bytes: sound, and far from what the
  // engine makes of a pair that shares nearly everything.
  Delta allExtra;
  allExtra.extra = newContent;
  allExtra.tuples.push_back({0, static_cast<int64_t>(newContent.size()), 0});
  Bytes planted = testing::entryBytes(oldContent, newContent, allExtra, newTime);
  EntryIdentity identity = testing::identityOf(oldContent, newContent, newTime);
  ASSERT_EQ(mkdir(dir_.file("cache").c_str(), 0700), 0);
  testing::writeFile(dir_.file("cache/" + EntryCache::nameOf(identity)), testing::patchFileOf({planted}));

  RunResult run = tool({"add", "-q", "--cache", "cache", "plain", "r1/big.bin", "r2/big.bin", "new/big.bin"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out + run.err, "");
  ASSERT_EQ(tool({"add", "-q", "built", "r1/big.bin", "r2/big.bin", "new/big.bin"}).status, 0);
  PatchIndex plain, built;
  ASSERT_EQ(readPatchIndex(dir_.file("plain"), plain).detail(), "");
  ASSERT_EQ(readPatchIndex(dir_.file("built"), built).detail(), "");
  ASSERT_EQ(plain.entries.size(), 2u);
  Bytes bytes = file("plain");
  EXPECT_EQ(Bytes(bytes.begin() + static_cast<ptrdiff_t>(plain.entries[0].offset),
                  bytes.begin() + static_cast<ptrdiff_t>(plain.entries[0].offset + planted.size())),
            planted);
  EXPECT_NE(plain.entries[0].header.payloadLength, built.entries[0].header.payloadLength);
  // The second entry was built, and left in the cache as it was built.
  Bytes whole = file("built");
  EXPECT_EQ(Bytes(bytes.begin() + static_cast<ptrdiff_t>(plain.entries[1].offset), bytes.end()),
            Bytes(whole.begin() + static_cast<ptrdiff_t>(built.entries[1].offset), whole.end()));
  EXPECT_EQ(cacheNames("cache", false).size(), 2u);
  EXPECT_EQ(tool({"verify", "-q", "plain", "r1/big.bin", "r2/big.bin"}).status, 0);
}

// A cache file that is damaged, cut short, made for something else, or not
// a file at all is passed over, rebuilt and replaced by a sound one; the
// patch file is the fresh one all the same.
TEST_F(ShardAndCache, DamagedCacheFilesAreRebuilt) {
  ASSERT_EQ(addTree({"-q"}, "fresh").status, 0);
  ASSERT_EQ(addTree({"-q", "--cache", "cache"}, "first").status, 0);
  std::vector<std::string> names = cacheNames("cache", false);
  ASSERT_EQ(names.size(), 6u);
  std::map<std::string, Bytes> sound;
  for (const std::string& name : names) sound[name] = file("cache/" + name);
  // Another sound entry file, to plant where it does not belong.
  Bytes other = sound[names[1]];
  testing::writeFile(dir_.file("outside"), sound[names[0]]);

  struct Damage {
    const char* name;
    std::function<void(const std::string& path, const Bytes& good)> apply;
  };
  const Damage damages[] = {
      {"ByteFlippedInAStream", [](const std::string& path, Bytes good) {
         good[good.size() - 20] ^= 0x40;
         testing::writeFile(path, good);
       }},
      {"CutShort", [](const std::string& path, Bytes good) {
         good.resize(good.size() / 2);
         testing::writeFile(path, good);
       }},
      {"Empty", [](const std::string& path, const Bytes&) { testing::writeFile(path, Bytes{}); }},
      {"AnotherEntry", [&](const std::string& path, const Bytes&) { testing::writeFile(path, other); }},
      {"WrongTime", [](const std::string& path, Bytes good) {
         good[kPatchFileHeaderSize + kNewTimeOffset] ^= 1;
         testing::writeFile(path, good);
       }},
      {"TwoEntries", [](const std::string& path, const Bytes& good) {
         Bytes entry(good.begin() + kPatchFileHeaderSize, good.end());
         testing::writeFile(path, testing::patchFileOf({entry, entry}));
       }},
      {"BytesAfterTheEntry", [](const std::string& path, Bytes good) {
         good.push_back(0);
         testing::writeFile(path, good);
       }},
      {"LinkToASoundFileOutside", [&](const std::string& path, const Bytes&) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(symlink(dir_.file("outside").c_str(), path.c_str()), 0);
       }},
      {"AFolder", [](const std::string& path, const Bytes&) {
         ASSERT_EQ(unlink(path.c_str()), 0);
         ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
       }},
  };
  for (const Damage& damage : damages) {
    const std::string& name = names[0];
    std::string path = dir_.file("cache/" + name);
    damage.apply(path, sound[name]);
    std::string patch = std::string("after") + damage.name;
    RunResult run = addTree({"--cache", "cache"}, patch);
    if (std::string(damage.name) == "AFolder") {
      // A folder cannot be renamed over: the entry is built, and the
      // run says that it could not be left in the cache.
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_NE(run.err.find("DrevixTool: warning: cannot rename a file over cache/" + name), std::string::npos)
          << run.err;
      EXPECT_TRUE(cacheNames("cache", true).empty());
      ASSERT_EQ(rmdir(path.c_str()), 0);
      testing::writeFile(path, sound[name]);
    } else {
      EXPECT_NE(summaryOf(run.out).find("(5 from the cache)"), std::string::npos) << damage.name << run.out;
      EXPECT_EQ(run.err, "") << damage.name;
      EXPECT_EQ(file("cache/" + name), sound[name]) << damage.name;
      struct stat status;
      ASSERT_EQ(lstat(path.c_str(), &status), 0);
      EXPECT_TRUE(S_ISREG(status.st_mode)) << damage.name;
    }
    EXPECT_EQ(file(patch), file("fresh")) << damage.name;
  }
  EXPECT_EQ(file("outside"), sound[names[0]]);
}

// Two runs filling one cache at once each make the patch file of a run
// without one, and leave one sound file per entry and no side files.
TEST_F(ShardAndCache, TwoRunsFillOneCacheAtOnce) {
  ASSERT_EQ(addTree({"-q"}, "fresh").status, 0);
  for (int round = 0; round < 3; ++round) {
    std::string cache = "shared" + std::to_string(round);
    RunResult runs[2];
    std::thread other([&] { runs[1] = addTree({"-q", "--cache", cache, "-j", "2"}, cache + "-b"); });
    runs[0] = addTree({"-q", "--cache", cache, "-j", "2"}, cache + "-a");
    other.join();
    for (const RunResult& run : runs) {
      EXPECT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(run.out + run.err, "");
    }
    EXPECT_EQ(file(cache + "-a"), file("fresh"));
    EXPECT_EQ(file(cache + "-b"), file("fresh"));
    EXPECT_EQ(cacheNames(cache, false).size(), 6u);
    EXPECT_TRUE(cacheNames(cache, true).empty());
    RunResult again = addTree({"--cache", cache}, cache + "-c");
    EXPECT_NE(summaryOf(again.out).find("(6 from the cache)"), std::string::npos) << again.out;
    EXPECT_EQ(file(cache + "-c"), file("fresh"));
  }
}

// The bytes do not depend on the number of jobs, the locale, the time zone
// or the order of the options.
TEST_F(ShardAndCache, TheSameBytesWhateverTheMachine) {
  ASSERT_EQ(addTree({"-q"}, "fresh").status, 0);
  const std::vector<std::string> envs[] = {
      {"LC_ALL=C", "TZ=UTC"},
      {"LC_ALL=C.UTF-8", "TZ=Pacific/Kiritimati"},
      {"LANG=de_DE.UTF-8", "LC_ALL=", "TZ=America/St_Johns"},
  };
  int n = 0;
  for (const std::vector<std::string>& env : envs) {
    for (const char* jobs : {"1", "3"}) {
      std::string name = "p" + std::to_string(++n);
      RunResult run = tool({"add", "-q", "-j", jobs, "--tree", name, "r1", "r2", "new"}, env);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(file(name), file("fresh")) << env[0] << " " << jobs;
      std::vector<std::string> merge = {"merge", "-q", name + "m"};
      for (const char* index : {"1", "2"}) {
        std::string part = name + "s" + index;
        ASSERT_EQ(tool({"add", "-q", "--tree", "-j", jobs, "--shard", std::string(index) + "/2", part, "r1", "r2",
                        "new"},
                       env)
                      .status,
                  0);
        merge.push_back(part);
      }
      ASSERT_EQ(tool(merge).status, 0);
      EXPECT_EQ(file(name + "m"), file("fresh")) << env[0] << " " << jobs;
    }
  }
}

TEST_F(ShardAndCache, CacheFolderFailures) {
  testing::writeFile(dir_.file("plain"), "a file");
  struct Case {
    std::string cache;
    std::string message;
  };
  const Case cases[] = {
      {"plain", "cannot open the folder plain: Not a directory"},
      {"missing/cache", "cannot make the folder missing/cache: No such file or directory"},
  };
  for (const Case& c : cases) {
    for (bool tree : {false, true}) {
      RunResult run = tree ? addTree({"--cache", c.cache}, "p")
                           : tool({"add", "--cache", c.cache, "p", "r1/tiny", "new/tiny"});
      EXPECT_EQ(run.err, "DrevixTool: " + c.message + "\n");
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.status, 1);
      EXPECT_FALSE(testing::fileExists(dir_.file("p")));
    }
  }
}

}  // namespace
}  // namespace drevix
