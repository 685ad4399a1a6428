/*
 * Tests the choice of state folder and then StateStore against real files in a temporary folder.
 * The fixture opens a fresh store for each test, and its helpers read a sequence back or find the
 * single record's file, so that tests can compare its exact text or overwrite it with damaged
 * ones. The later tests cover pending numbers, the listing of other products, relative paths, and
 * several processes that update one record in turn under the folder lock.
 */
#include "update/state.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "common/directory.h"
#include "update/folder_lock.h"
#include "testing/test_util.h"

namespace drevix::update {
namespace {

using testing::TempDir;
using testing::bytesOf;
using testing::readFile;
using testing::writeFile;

TEST(StateFolder, FollowsTheUserAndTheEnvironment) {
  // The first row shows that the superuser's folder ignores the environment, the next ones that an
  // XDG value counts only when absolute, and the last two that a missing or relative home leaves
  // nothing to choose.
  struct Case {
    bool superuser;
    const char* xdg;
    std::string home;
    std::string expected;
  } cases[] = {
      {true, "/x/state", "/home/u", "/var/lib/drevix"},
      {false, "/x/state", "/home/u", "/x/state/drevix"},
      {false, "relative/state", "/home/u", "/home/u/.local/state/drevix"},
      {false, "", "/home/u", "/home/u/.local/state/drevix"},
      {false, nullptr, "/home/u", "/home/u/.local/state/drevix"},
      {false, nullptr, "", ""},
      {false, nullptr, "home", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(defaultStateFolder(c.superuser, c.xdg, c.home), c.expected) << c.superuser << " " << (c.xdg ? c.xdg : "-");
  }
  std::string folder;
  ASSERT_TRUE(chooseStateFolder("/given/state", false, nullptr, "/home/someone", folder).ok());
  EXPECT_EQ(folder, "/given/state");
  // Without one given, the folder is the default of what the caller passed.
  ASSERT_TRUE(chooseStateFolder("", false, "/xdg", "/home/someone", folder).ok());
  EXPECT_EQ(folder, "/xdg/drevix");
  ASSERT_TRUE(chooseStateFolder("", true, "/xdg", "/home/someone", folder).ok());
  EXPECT_EQ(folder, "/var/lib/drevix");
  // `folder` still holds the result of the call before; with no source left, the call has to fail
  // rather than keep it.
  Error error = chooseStateFolder("", false, nullptr, "", folder);
  EXPECT_EQ(error.code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(error.detail(), "no state folder: this user has no home folder; give one");
}

// Gives the permission bits alone, without the file type, so that a result can be compared with a
// plain mode such as 0700. The status starts zeroed, so a failed stat gives 0 besides the reported
// failure.
mode_t statOf(const std::string& path) {
  struct stat status{};
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

class StateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Neither "var" nor "lib" is made beforehand, so each test also runs open's making of missing
    // parent folders.
    Error error = StateStore::open(dir_.file("var/lib/drevix"), store_);
    ASSERT_TRUE(error.ok()) << error.detail();
  }

  std::optional<uint64_t> last(const std::string& product, const std::string& folder, ErrorCode code = ErrorCode::kOk) {
    // Starts from a number no test records, so that a lastSequence that left its output alone
    // would show: on an error, or without a record, the result must come back unset.
    std::optional<uint64_t> sequence = 999;
    Error error = store_->lastSequence(product, folder, sequence);
    EXPECT_EQ(error.code(), code) << error.detail();
    if (error) {
      EXPECT_FALSE(sequence);
    }
    return sequence;
  }

  // The one record's file name.
  std::string recordFile() {
    // Takes the first name with the record prefix, so it is of use only while the store holds a
    // single record. Changing the file's text does not matter, since the name depends on product
    // and folder alone.
    for (const std::string& name : sortedNames(store_->path())) {
      if (name.rfind("sequence-", 0) == 0) return store_->path() + "/" + name;
    }
    ADD_FAILURE() << "no record";
    return {};
  }

  // app_ is built from dir_'s path, so dir_ has to be declared before it.
  TempDir dir_;
  std::unique_ptr<StateStore> store_;
  FolderPath app_{dir_.path(), "app"};
};

TEST_F(StateTest, KeepsOneSequenceNumberPerProductAndFolder) {
  EXPECT_EQ(statOf(store_->path()), 0700u);
  // Far longer than a file name may be on common file systems, so it can work only because the
  // record is named by a digest.
  const std::string longPath = "/" + std::string(3000, 'p');
  // The pairs differ in the folder only, in the product only, or hold spaces, percent signs and
  // newlines, which have to survive the escaping in the record and come back equal.
  const std::pair<std::string, std::string> keys[] = {
      {"org.example.app", "/opt/app"},
      {"org.example.app", "/opt/app2"},
      {"org.example.other", "/opt/app"},
      {"with space%and\nnewline", "/opt/a b/\n%41"},
      {"org.example.app", longPath},
  };
  for (const auto& [product, folder] : keys) EXPECT_FALSE(last(product, folder)) << product << folder;
  uint64_t next = 5;
  for (const auto& [product, folder] : keys) ASSERT_TRUE(store_->recordSequence(product, folder, next++).ok());
  // A second write for the first pair, with the largest number the type holds, which must make the
  // trip through decimal text unharmed.
  ASSERT_TRUE(store_->recordSequence("org.example.app", "/opt/app", UINT64_MAX).ok());
  EXPECT_EQ(last("org.example.app", "/opt/app"), UINT64_MAX);
  // The pairs were given 5 to 9 in order. The first now holds the maximum, so the check goes from
  // the second, which holds 6, up to 9 for the fifth.
  next = 6;
  for (size_t at = 1; at < std::size(keys); ++at) EXPECT_EQ(last(keys[at].first, keys[at].second), next++);
  // As many files as pairs: the rewritten record replaced its file, and no side file stayed
  // behind.
  EXPECT_EQ(sortedNames(store_->path()).size(), std::size(keys));
}

TEST_F(StateTest, RefusesADamagedRecordClearly) {
  ASSERT_TRUE(store_->recordSequence("org.example.app", "/opt/app", 42).ok());
  const std::string record = recordFile();
  const testing::Bytes bytes = readFile(record);
  const std::string good(bytes.begin(), bytes.end());
  ASSERT_EQ(good, "drevix-update-state 1\nproduct org.example.app\nfolder /opt/app\nsequence 42\n");
  const std::string body = good.substr(0, good.size() - 3);  // up to "sequence "
  // Each text breaks one rule: nothing or no more than a header, another format number, another
  // product or folder, a missing final newline, a leading zero, a sign, no digits, a space inside,
  // 2^64 (one more than fits), a line too many, and 102400 bytes where 65536 are allowed.
  const std::string texts[] = {
      "",
      "drevix-update-state 1\n",
      "drevix-update-state 2\nproduct org.example.app\nfolder /opt/app\nsequence 42\n",
      "drevix-update-state 1\nproduct org.example.other\nfolder /opt/app\nsequence 42\n",
      "drevix-update-state 1\nproduct org.example.app\nfolder /opt/app2\nsequence 42\n",
      body + "42",
      body + "042\n",
      body + "-1\n",
      body + "\n",
      body + "4 2\n",
      body + "18446744073709551616\n",
      body + "42\nmore\n",
      std::string(100 * 1024, '\n'),
  };
  for (const std::string& text : texts) {
    writeFile(record, text);
    last("org.example.app", "/opt/app", ErrorCode::kStateDamaged);
  }
  ASSERT_EQ(unlink(record.c_str()), 0);
  // A folder can be opened for reading like a file, so it is the check for a regular file that has
  // to refuse it.
  ASSERT_EQ(mkdir(record.c_str(), 0700), 0);
  last("org.example.app", "/opt/app", ErrorCode::kStateDamaged);
  ASSERT_EQ(rmdir(record.c_str()), 0);
  // The link leads to a perfectly good record, so the refusal can come only from not following
  // links.
  writeFile(dir_.file("elsewhere"), good);
  ASSERT_EQ(symlink(dir_.file("elsewhere").c_str(), record.c_str()), 0);
  last("org.example.app", "/opt/app", ErrorCode::kStateDamaged);
}

TEST_F(StateTest, ReplacesARecordWhateverAKilledRunLeftBeside) {
  ASSERT_TRUE(store_->recordSequence("org.example.app", "/opt/app", 1).ok());
  const std::string record = recordFile();
  // Takes the very name the next write wants for its side file. The write must clear it away, and
  // the count of one at the end shows that nothing is left beside the record.
  writeFile(record + ".new", "half a record");
  ASSERT_TRUE(store_->recordSequence("org.example.app", "/opt/app", 2).ok());
  EXPECT_EQ(last("org.example.app", "/opt/app"), 2u);
  EXPECT_EQ(sortedNames(store_->path()).size(), 1u);
}

// A sequence recorded as pending counts with the last one until the run
// records it as done, which leaves the record as it was before pending
// ones were written.
TEST_F(StateTest, APendingSequenceCountsUntilItIsDone) {
  const std::string head = "drevix-update-state 1\nproduct org.example.app\nfolder /opt/app\n";
  auto text = [this] {
    const testing::Bytes bytes = readFile(recordFile());
    return std::string(bytes.begin(), bytes.end());
  };
  auto record = [this] {
    SequenceRecord read;
    Error error = store_->readRecord("org.example.app", "/opt/app", read);
    EXPECT_TRUE(error.ok()) << error.detail();
    return std::make_pair(read.last, read.pending);
  };
  using Numbers = std::pair<std::optional<uint64_t>, std::optional<uint64_t>>;
  // An empty record stands for a first update: only a pending line is written, and its number
  // already counts as the floor.
  ASSERT_TRUE(store_->recordPending("org.example.app", "/opt/app", {}, 1).ok());
  EXPECT_EQ(text(), head + "pending 1\n");
  EXPECT_EQ(record(), Numbers(std::nullopt, 1));
  EXPECT_EQ(last("org.example.app", "/opt/app"), 1u);
  ASSERT_TRUE(store_->recordSequence("org.example.app", "/opt/app", 1).ok());
  EXPECT_EQ(text(), head + "sequence 1\n");
  SequenceRecord done;
  done.last = 1;
  ASSERT_TRUE(store_->recordPending("org.example.app", "/opt/app", done, 4).ok());
  EXPECT_EQ(text(), head + "sequence 1\npending 4\n");
  // Both numbers are kept apart in the record, while lastSequence gives the higher one, 4.
  EXPECT_EQ(record(), Numbers(1, 4));
  EXPECT_EQ(last("org.example.app", "/opt/app"), 4u);
  ASSERT_TRUE(store_->recordSequence("org.example.app", "/opt/app", 4).ok());
  EXPECT_EQ(text(), head + "sequence 4\n");

  // In turn: no number at all, the two lines in the wrong order, a second pending line, a pending
  // line without digits, one with a leading zero, and a last line without its newline.
  for (const std::string& damaged :
       {head, head + "pending 4\nsequence 1\n", head + "sequence 1\npending 4\npending 5\n", head + "pending \n",
        head + "pending 04\n", head + "sequence 1\npending 4"}) {
    writeFile(recordFile(), damaged);
    last("org.example.app", "/opt/app", ErrorCode::kStateDamaged);
  }
}

// Which other products the state folder records for a folder, whatever
// else lies there.
TEST_F(StateTest, TellsWhichOtherProductsRecordAFolder) {
  const std::string odd = "with space%and\nnewline";
  for (const std::string& product : {std::string("org.example.app"), std::string("org.example.other"), odd}) {
    ASSERT_TRUE(store_->recordSequence(product, "/opt/app", 3).ok());
  }
  ASSERT_TRUE(store_->recordSequence("org.example.third", "/opt/elsewhere", 3).ok());
  // Has the record prefix and no dot, so it gets as far as being parsed and must be skipped there
  // without failing the call.
  writeFile(store_->path() + "/sequence-damaged", "not a record");
  // A record under a name that is not its own is none.
  writeFile(store_->path() + "/sequence-0000",
            "drevix-update-state 1\nproduct org.example.fourth\nfolder /opt/app\nsequence 1\n");
  std::vector<std::string> others;
  ASSERT_TRUE(store_->otherProducts("org.example.app", "/opt/app", others).ok());
  // The names come in the order of the folder listing, which follows digests and not products, so
  // they are sorted before the comparison.
  std::sort(others.begin(), others.end());
  EXPECT_EQ(others, (std::vector<std::string>{"org.example.other", odd}));
  // `others` still holds two names from the call before, so an empty result also shows that the
  // list is cleared first.
  ASSERT_TRUE(store_->otherProducts("org.example.third", "/opt/elsewhere", others).ok());
  EXPECT_TRUE(others.empty());
  // The product asked about has no record of its own here, which must not keep the other one from
  // being listed.
  ASSERT_TRUE(store_->otherProducts("org.example.new", "/opt/elsewhere", others).ok());
  EXPECT_EQ(others, std::vector<std::string>{"org.example.third"});
}

TEST_F(StateTest, RefusesFoldersGivenByRelativePath) {
  EXPECT_EQ(store_->recordSequence("p", "opt/app", 1).code(), ErrorCode::kInvalidArgument);
  last("p", "opt/app", ErrorCode::kInvalidArgument);
}

// Runs that wait for each other lose no update of the record.
TEST_F(StateTest, WaitingRunsLoseNothing) {
  constexpr int kRuns = 3, kSteps = 40;
  // The record has to exist before the fork, because a child treats a missing number as a failure.
  ASSERT_TRUE(store_->recordSequence("p", "/opt/app", 0).ok());
  std::vector<pid_t> children;
  for (int run = 0; run < kRuns; ++run) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int step = 0; step < kSteps; ++step) {
        // The lock is taken before the read and held past the write. If it covered the write
        // alone, two runs could both read 7 and both write 8, and one step would be lost.
        FolderLock lock;
        std::optional<uint64_t> sequence;
        if (!lockFolder(app_, {true, std::chrono::minutes(5)}, lock).ok()) _exit(1);
        if (!store_->lastSequence("p", "/opt/app", sequence).ok() || !sequence) _exit(2);
        if (!store_->recordSequence("p", "/opt/app", *sequence + 1).ok()) _exit(3);
      }
      // _exit ends the child at once, without running the fixture's destructors or the rest of the
      // test program a second time. The codes 1 to 3 tell which of the three calls failed.
      _exit(0);
    }
    children.push_back(child);
  }
  for (pid_t child : children) {
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // Three runs of 40 steps, each adding one to a start of 0, must end at exactly 120; any lost
  // update would leave less.
  EXPECT_EQ(last("p", "/opt/app"), uint64_t{kRuns * kSteps});
}

}  // namespace
}  // namespace drevix::update
