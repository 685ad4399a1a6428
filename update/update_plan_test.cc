/*
 * Builds two small trees in a temporary directory, plans the update from one to the other and
 * checks the step, source and totals chosen for each path. The fixture gives nearly every file its
 * own kind of difference, makes a patch entry for one of them and scans the release tree into the
 * manifest, so both tests compare plans with what is really on disk.
 */
#include "update/update_plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "release/folder_scan.h"
#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// A release and an installed folder one release before it; the release's
// manifest is the new folder as scanned.
class UpdatePlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const std::string& dir : {installed_, release_}) {
      ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
      ASSERT_EQ(mkdir((dir + "/a").c_str(), 0755), 0);
    }
    changedOld_ = testing::randomBytes(20000, 1);
    changedNew_ = changedOld_;
    // One flipped bit leaves the size at 20000, so only the digest tells the versions apart and
    // the plan has to turn to the patch entry.
    changedNew_[100] ^= 1;
    Bytes moved = testing::randomBytes(3000, 2);
    put(installed_, "a/same", testing::bytesOf("the same in both"), 0644);
    put(release_, "a/same", testing::bytesOf("the same in both"), 0644);
    put(installed_, "a/old-name", moved, 0644);
    put(release_, "a/new-name", moved, 0644);
    put(installed_, "changed", changedOld_, 0644);
    put(release_, "changed", changedNew_, 0644);
    // No release file has 500 bytes, so the scan skips its digest; with no patch entry for it
    // either, the path is fetched.
    put(installed_, "no-entry", testing::randomBytes(500, 3), 0644);
    put(release_, "no-entry", testing::randomBytes(700, 4), 0644);
    put(installed_, "mode", testing::bytesOf("mode only"), 0644);
    put(release_, "mode", testing::bytesOf("mode only"), 0755);
    put(release_, "added", testing::bytesOf("new in the release"), 0644);
    // As long as "added" (18 bytes), so it is digested, and only its SHA-256 keeps it from serving
    // as the source of "added".
    put(installed_, "gone", testing::bytesOf("not in the release"), 0644);
    ASSERT_EQ(symlink("same", (installed_ + "/a/link").c_str()), 0);
    ASSERT_EQ(symlink("new-name", (release_ + "/a/link").c_str()), 0);

    std::vector<uint8_t> entry;
    ASSERT_TRUE(makeEntry(installed_ + "/changed", release_ + "/changed", entry).ok());
    ASSERT_TRUE(appendEntries(patch_, {entry}).ok());
    // Scanned last: a file put into the release tree after this would be missing from the
    // manifest.
    ASSERT_TRUE(scanFolder(release_, manifest_.entries).ok());
  }

  static void put(const std::string& dir, const std::string& name, const Bytes& content, mode_t mode) {
    testing::writeFile(dir + "/" + name, content);
    chmod((dir + "/" + name).c_str(), mode);
  }

  const PlannedPath& step(const UpdatePlan& plan, const std::string& path) const {
    for (const PlannedPath& planned : plan.paths) {
      if (manifest_.entries[planned.entry].path == path) return planned;
    }
    // ADD_FAILURE does not leave the function, so a reference must still be returned; the plan
    // must hold at least one path.
    ADD_FAILURE() << "no step for " << path;
    return plan.paths.front();
  }

  testing::TempDir dir_;
  // These initializers use dir_, which must stay declared before them.
  std::string installed_ = dir_.file("installed"), release_ = dir_.file("release"), patch_ = dir_.file("patch");
  Bytes changedOld_, changedNew_;
  Manifest manifest_;
};

TEST_F(UpdatePlanTest, EachPathTakesTheCheapestWay) {
  UpdatePlan plan;
  // The absent patch file is expected to be passed over yet keep its place, hence patch index 1
  // for "changed" below.
  Error error = planUpdate(installed_, manifest_, {dir_.file("missing.patch"), patch_}, plan);
  ASSERT_TRUE(error.ok()) << error.detail();
  ASSERT_EQ(plan.paths.size(), manifest_.entries.size());
  const struct {
    const char* path;
    PlanStep step;
    const char* source;
    bool same;
  } expected[] = {
      {".", PlanStep::kFolder, "", true},
      {"a", PlanStep::kFolder, "", true},
      {"a/link", PlanStep::kLink, "", false},
      {"a/new-name", PlanStep::kKeep, "a/old-name", false},
      {"a/same", PlanStep::kKeep, "a/same", true},
      {"added", PlanStep::kFetch, "", false},
      {"changed", PlanStep::kRebuild, "changed", false},
      {"mode", PlanStep::kKeep, "mode", false},
      {"no-entry", PlanStep::kFetch, "", false},
  };
  for (const auto& e : expected) {
    const PlannedPath& planned = step(plan, e.path);
    EXPECT_EQ(planned.step, e.step) << e.path;
    EXPECT_EQ(planned.source, e.source) << e.path;
    EXPECT_EQ(planned.same, e.same) << e.path;
  }
  EXPECT_EQ(step(plan, "changed").patch, 1u);
  EXPECT_EQ(step(plan, "changed").match.entryNumber, 1u);
  // The old name of a moved file counts as removed even though its content is the source of
  // "a/new-name".
  EXPECT_EQ(plan.removed, (std::vector<std::string>{"a/old-name", "gone"}));
  EXPECT_EQ(plan.rebuiltBytes, changedNew_.size());
  EXPECT_EQ(plan.fetchedBytes, 700u + 18u);
  EXPECT_FALSE(plan.upToDate());
}

// The release itself is up to date; a folder not there yet fetches all.
TEST_F(UpdatePlanTest, UpToDateAndFirstInstall) {
  UpdatePlan plan;
  ASSERT_TRUE(planUpdate(release_, manifest_, {patch_}, plan).ok());
  EXPECT_TRUE(plan.upToDate());
  EXPECT_EQ(plan.fetchedBytes, 0u);

  // The plan is reused: planUpdate resets it first, so nothing carries over from the call above.
  ASSERT_TRUE(planUpdate(dir_.file("not-yet"), manifest_, {patch_}, plan).ok());
  EXPECT_FALSE(plan.upToDate());
  EXPECT_TRUE(plan.removed.empty());
  EXPECT_EQ(plan.fetchedBytes, plan.releaseBytes);
  for (const PlannedPath& planned : plan.paths) EXPECT_FALSE(planned.same);
}

}  // namespace
}  // namespace drevix
