/*
 * Runs Staging against real folders in a temporary directory and judges it by what the disk then
 * holds: names, contents, modes and inode numbers. The usual course is open, fill the staged tree,
 * set attributes with the root's last, sync, switchOver, then removeOld or markOld; other tests
 * break off or disturb that course and check that the installed folder is untouched. Cases that
 * need mounts or a system call filter run in a child process, which can report no more than a
 * number. There 0 is success, 10 and above a set-up step that failed, lower numbers a wrong answer
 * from Staging, and -1 skips the test.
 */
#include "update/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/directory.h"
#include "common/write_all.h"
#include "testing/test_util.h"

namespace drevix::update {
namespace {

using testing::Bytes;
using testing::TempDir;
using testing::bytesOf;
using testing::fileExists;
using testing::readFile;
using testing::writeFile;

// The effective user and group, so an ordinary user may set them. The files a test writes normally
// have them already, which leaves the mode to decide whether placeFrom can link.
FileAttributes ours(mode_t mode) { return {mode, geteuid(), getegid()}; }

// Tests below spell out the marker file's text with this product and sequence, so a change here
// must be made in those strings too.
const ReleaseMarker kMarker{"org.example.app", 3};

// Uses lstat, so a symbolic link is described itself and not its target. A failure is recorded but
// does not stop the test: the caller then gets a zeroed struct.
struct stat statOf(const std::string& path) {
  struct stat status{};
  EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
  return status;
}

// Returns null after a failed open, since gtest's ASSERT macros cannot be used in a function that
// returns a value. Callers therefore check the pointer with ASSERT_TRUE before using it.
std::unique_ptr<Staging> openOrFail(const std::string& folder) {
  std::unique_ptr<Staging> staging;
  Error error = Staging::open(folder, kMarker, staging);
  EXPECT_TRUE(error.ok()) << error.detail();
  return staging;
}

// Relies on openFile to make missing folders on the way, so "bin/tool" needs no makeFolder first.
// The text goes over whatever openFile kept and nothing is cut off, so a longer file already there
// would keep its tail. The mode stays 0600 until setAttributes.
Error writeStaged(Staging& staging, const std::string& path, const std::string& text) {
  UniqueFd file;
  if (Error error = staging.openFile(path, file)) return error;
  if (!writeAll(file.get(), text)) return {ErrorCode::kCannotWrite, path};
  return {};
}

TEST(Staging, FirstInstallIsStagedThenRenamedIntoPlace) {
  TempDir dir;
  // The trailing slash must not count: the folder's name is still "app", and the staging name is
  // derived from that.
  std::unique_ptr<Staging> staging = openOrFail(dir.file("app") + "/");
  ASSERT_TRUE(staging);
  EXPECT_TRUE(staging->firstInstall());
  EXPECT_FALSE(staging->resumed());
  EXPECT_EQ(staging->stagingPath(), dir.file(".app.drevix-staging"));
  EXPECT_EQ(staging->folder().full(), dir.file("app"));
  ASSERT_TRUE(writeStaged(*staging, "bin/tool", "#!/bin/sh\n").ok());
  ASSERT_TRUE(staging->setAttributes("bin/tool", ours(0755)).ok());
  // The mode passed for a link has no effect, as makeLink takes just the owner and group from the
  // attributes.
  ASSERT_TRUE(staging->makeLink("current", "bin/tool", ours(0)).ok());
  // With 0555 an ordinary user can create nothing more in bin, so this has to come after its last
  // file.
  ASSERT_TRUE(staging->setAttributes("bin", ours(0555)).ok());
  ASSERT_TRUE(staging->setAttributes("", ours(0750)).ok());
  ASSERT_TRUE(staging->sync().ok());
  // Until the switch a reader must find no folder at all, not even an empty one.
  EXPECT_FALSE(fileExists(dir.file("app")));

  Error error = staging->switchOver();
  ASSERT_TRUE(error.ok()) << error.detail();
  // After a first install there is no old tree to remove, and the call must still succeed.
  ASSERT_TRUE(staging->removeOld().ok());
  EXPECT_EQ(readFile(dir.file("app/bin/tool")), bytesOf("#!/bin/sh\n"));
  EXPECT_EQ(statOf(dir.file("app/bin/tool")).st_mode & 07777, 0755u);
  EXPECT_EQ(statOf(dir.file("app")).st_mode & 07777, 0750u);
  EXPECT_EQ(readLink(dir.file("app/current")), "bin/tool");
  EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"app"}));
}

TEST(Staging, ExchangesInOneStepAndRemovesTheOldTreeAfter) {
  TempDir dir;
  const std::string app = dir.file("app");
  ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
  ASSERT_EQ(mkdir((app + "/sub").c_str(), 0755), 0);
  writeFile(app + "/same", "unchanged");
  writeFile(app + "/mode", "mode changes");
  writeFile(app + "/sub/gone", "not in the new release");
  // Sets both modes outright so that the umask has no say. Asking for 0644 on one file below then
  // allows a link, while asking for 0600 on the other forces a separate file.
  chmod((app + "/same").c_str(), 0644);
  chmod((app + "/mode").c_str(), 0644);
  std::unique_ptr<Staging> staging = openOrFail(app);
  ASSERT_TRUE(staging);
  EXPECT_FALSE(staging->firstInstall());
  UniqueFd old(open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(old);

  Placed placed;
  ASSERT_TRUE(staging->placeFrom(old.get(), "same", "same", ours(0644), &placed).ok());
  EXPECT_EQ(placed.how, Placement::kLinked);
  ASSERT_TRUE(staging->placeFrom(old.get(), "mode", "mode", ours(0600), &placed).ok());
  // Whether the file is cloned or copied depends on the file system under the temporary directory,
  // so the test asks no more than that it was not linked.
  EXPECT_NE(placed.how, Placement::kLinked);
  ASSERT_TRUE(writeStaged(*staging, "new", "new file").ok());
  ASSERT_TRUE(staging->setAttributes("", ours(0755)).ok());
  ASSERT_TRUE(staging->sync().ok());
  // Has to be read before the switch, since afterwards this path names the old tree. A rename
  // keeps the inode number, so finding it at the folder's path proves the staged tree was moved
  // there and not copied.
  const ino_t stagedRoot = statOf(staging->stagingPath()).st_ino;
  // Giving the staged file 0600 must not reach the installed one, which would happen if both names
  // shared an inode.
  EXPECT_EQ(statOf(app + "/mode").st_mode & 07777, 0644u);
  EXPECT_NE(statOf(app + "/mode").st_ino, statOf(staging->stagingPath() + "/mode").st_ino);

  Error error = staging->switchOver();
  ASSERT_TRUE(error.ok()) << error.detail();
  EXPECT_EQ(statOf(app).st_ino, stagedRoot);
  // The exchange replaces the tree and merges nothing: "sub" is gone, and the marker made at
  // staging time has come along into the installed folder.
  EXPECT_EQ(sortedNames(app), (std::vector<std::string>{".drevix-release", "mode", "new", "same"}));
  EXPECT_EQ(readFile(app + "/mode"), bytesOf("mode changes"));
  EXPECT_EQ(statOf(app + "/mode").st_mode & 07777, 0600u);
  // Until removed, the old tree is whole under the staging name.
  EXPECT_EQ(readFile(staging->stagingPath() + "/sub/gone"), bytesOf("not in the new release"));
  // "same" is one inode with a name in each tree, so removing the old tree drops one name and
  // leaves the installed file whole.
  ASSERT_TRUE(staging->removeOld().ok());
  EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"app"}));
}

// The old tree left at the staging name after the switch is made one the
// next run takes as its own, though the folder had no marker and another
// mode: this user's, 0700, with the marker.
TEST(Staging, TheOldTreeLeftBesideIsKnownToTheNextRun) {
  TempDir dir;
  const std::string app = dir.file("app");
  ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
  writeFile(app + "/old", "old release");
  std::unique_ptr<Staging> staging = openOrFail(app);
  ASSERT_TRUE(staging);
  ASSERT_TRUE(writeStaged(*staging, "new", "new release").ok());
  ASSERT_TRUE(staging->setAttributes("", ours(0755)).ok());
  ASSERT_TRUE(staging->sync().ok());
  ASSERT_TRUE(staging->switchOver().ok());
  ASSERT_TRUE(staging->markOld().ok());
  const std::string old = staging->stagingPath();
  // The old folder was made with mkdir 0755 and the new root was given 0755, so 0700 here can come
  // from markOld alone.
  EXPECT_EQ(statOf(old).st_mode & 07777, 0700u);
  EXPECT_EQ(sortedNames(old), (std::vector<std::string>{".drevix-release", "old"}));
  // Ends the first run's object, so the next open has nothing but the tree on disk to recognise it
  // by.
  staging.reset();

  std::unique_ptr<Staging> next = openOrFail(app);
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->resumed());
  next.reset();
  std::unique_ptr<Staging> other;
  // Owner, mode and marker are all in order here; the product named in the marker is the one thing
  // that differs, and it is enough for a refusal. The same must hold for discardLeftover, and the
  // old file must survive both calls.
  EXPECT_EQ(Staging::open(app, {"org.example.other", 1}, other).code(), ErrorCode::kFolderRefused);
  EXPECT_EQ(Staging::discardLeftover(app, "org.example.other").code(), ErrorCode::kFolderRefused);
  EXPECT_TRUE(fileExists(old + "/old"));
  ASSERT_TRUE(Staging::discardLeftover(app, kMarker.product).ok());
  EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"app"}));
}

TEST(Staging, ANewRunFindsWhatAnEarlierOneStaged) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("app").c_str(), 0755), 0);
  {
    // The block ends the first run without a switch. Destroying a Staging leaves its tree on disk,
    // and the second open depends on that.
    std::unique_ptr<Staging> first = openOrFail(dir.file("app"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(writeStaged(*first, "objects/part", "the first half").ok());
  }
  std::unique_ptr<Staging> second = openOrFail(dir.file("app"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->resumed());
  UniqueFd file;
  ASSERT_TRUE(second->openFile("objects/part", file).ok());
  // Opening the file again must not empty it, or a partly fetched file could not be resumed.
  EXPECT_EQ(readFile(dir.file(".app.drevix-staging/objects/part")), bytesOf("the first half"));
  ASSERT_TRUE(second->remove("objects").ok());
  // Neither "missing" nor anything below it exists. Removing what is not there counts as success,
  // even when a folder on the way is absent.
  ASSERT_TRUE(second->remove("missing/deeper").ok());
  EXPECT_EQ(sortedNames(dir.file(".app.drevix-staging")), (std::vector<std::string>{".drevix-release"}));
  EXPECT_EQ(readFile(dir.file(".app.drevix-staging/.drevix-release")),
            bytesOf("drevix-release 1\nproduct org.example.app\nsequence 3\n"));
  EXPECT_EQ(statOf(dir.file(".app.drevix-staging")).st_mode & 07777, 0700u);
  EXPECT_EQ(statOf(dir.file(".app.drevix-staging/.drevix-release")).st_mode & 07777, 0644u);
}

TEST(Staging, NeverFollowsALinkPlantedInTheStagedTree) {
  TempDir dir;
  const std::string outside = dir.file("outside");
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  writeFile(outside + "/victim", "keep me");
  chmod((outside + "/victim").c_str(), 0644);
  writeFile(dir.file("old"), "old content");
  // Even the staging folder's own name may be taken by a link: it is
  // refused and left as it is.
  ASSERT_EQ(symlink(outside.c_str(), dir.file(".app.drevix-staging").c_str()), 0);
  std::unique_ptr<Staging> refused;
  EXPECT_EQ(Staging::open(dir.file("app"), kMarker, refused).code(), ErrorCode::kFolderRefused);
  EXPECT_EQ(readLink(dir.file(".app.drevix-staging")), outside);
  // A marker written through the link would show up here as a second name.
  EXPECT_EQ(sortedNames(outside), (std::vector<std::string>{"victim"}));
  ASSERT_EQ(unlink(dir.file(".app.drevix-staging").c_str()), 0);
  std::unique_ptr<Staging> staging = openOrFail(dir.file("app"));
  ASSERT_TRUE(staging);
  EXPECT_FALSE(staging->resumed());
  const std::string staged = staging->stagingPath();
  // One link for each way in: "sub" stands as a folder on the way, "file" is opened, "placed"
  // receives a file and "mode" gets attributes. All lead outside the staged tree, so following any
  // of them would show in the checks on the victim.
  ASSERT_EQ(symlink(outside.c_str(), (staged + "/sub").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (staged + "/file").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (staged + "/placed").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/victim").c_str(), (staged + "/mode").c_str()), 0);

  UniqueFd parent(open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  UniqueFd file;
  // A link on the way to a path is an error, while a link at the last name is replaced: "sub/y"
  // fails below, yet "file" succeeds and becomes a regular file.
  EXPECT_FALSE(staging->makeFolder("sub/x").ok());
  EXPECT_FALSE(staging->openFile("sub/y", file).ok());
  // setAttributes has no new content to put in the link's place, so it must fail. Had it followed
  // the link, the victim would have 0777 and not 0644.
  EXPECT_FALSE(staging->setAttributes("mode", ours(0777)).ok());
  EXPECT_TRUE(staging->openFile("file", file).ok());
  EXPECT_TRUE(staging->placeFrom(parent.get(), "old", "placed", ours(0600)).ok());
  // Takes away the link itself; the folder it points to keeps its file.
  EXPECT_TRUE(staging->remove("sub").ok());

  EXPECT_EQ(sortedNames(outside), (std::vector<std::string>{"victim"}));
  EXPECT_EQ(readFile(outside + "/victim"), bytesOf("keep me"));
  EXPECT_EQ(statOf(outside + "/victim").st_mode & 07777, 0644u);
  EXPECT_EQ(readFile(staged + "/placed"), bytesOf("old content"));
  EXPECT_TRUE(S_ISREG(statOf(staged + "/file").st_mode));
}

TEST(Staging, RefusesWhatCannotBeSwitchedBeforeStagingAnything) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("real").c_str(), 0755), 0);
  ASSERT_EQ(symlink("real", dir.file("link").c_str()), 0);
  writeFile(dir.file("file"), "a file");
  // kFolderRefused is for a usable path whose folder cannot be switched, kInvalidArgument for a
  // path that is no use itself: no parent, the root, a last part "..", or empty. The name of 250
  // letters is legal, but a leading dot and the 15 characters of ".drevix-staging" make it 266,
  // over the usual limit of 255.
  struct Case {
    std::string folder;
    ErrorCode code;
  } cases[] = {
      {dir.file("link"), ErrorCode::kFolderRefused},
      {dir.file("file"), ErrorCode::kFolderRefused},
      {dir.file(std::string(250, 'n')), ErrorCode::kFolderRefused},
      {dir.file("missing/app"), ErrorCode::kInvalidArgument},
      {"/", ErrorCode::kInvalidArgument},
      {dir.file("real/.."), ErrorCode::kInvalidArgument},
      {"", ErrorCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Staging> staging;
    EXPECT_EQ(Staging::open(c.folder, kMarker, staging).code(), c.code) << c.folder;
    EXPECT_FALSE(staging) << c.folder;
  }
  // No staging folder may be left beside any of the refused ones.
  EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"file", "link", "real"}));
}

TEST(Staging, TellsOfAFolderThatCameOrWentMeanwhile) {
  TempDir dir;
  std::unique_ptr<Staging> first = openOrFail(dir.file("new"));
  ASSERT_TRUE(first);
  // Comes after open has found no folder, so this Staging still holds the run for a first install.
  // Its switch must refuse to replace what has appeared.
  ASSERT_EQ(mkdir(dir.file("new").c_str(), 0755), 0);
  writeFile(dir.file("new/theirs"), "made by someone else");
  EXPECT_EQ(first->switchOver().code(), ErrorCode::kChanged);
  EXPECT_EQ(sortedNames(dir.file("new")), (std::vector<std::string>{"theirs"}));

  ASSERT_EQ(mkdir(dir.file("old").c_str(), 0755), 0);
  std::unique_ptr<Staging> update = openOrFail(dir.file("old"));
  ASSERT_TRUE(update);
  ASSERT_EQ(rmdir(dir.file("old").c_str()), 0);
  EXPECT_EQ(update->switchOver().code(), ErrorCode::kChanged);
  EXPECT_FALSE(fileExists(dir.file("old")));
  // The switch failed, so the staging name still holds the new tree and not an old one. removeOld
  // is refused as called out of order.
  EXPECT_EQ(update->removeOld().code(), ErrorCode::kInvalidArgument);
}

TEST(Staging, KeepsSetIdBitsThroughAChangeOfOwner) {
  if (geteuid() != 0) GTEST_SKIP() << "only the superuser gives files away";
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("app").c_str(), 0755), 0);
  writeFile(dir.file("app/tool"), "a tool");
  chmod(dir.file("app/tool").c_str(), 04755);
  std::unique_ptr<Staging> staging = openOrFail(dir.file("app"));
  ASSERT_TRUE(staging);
  UniqueFd old(open(dir.file("app").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  Placed how;
  // Both the owner and the set-ID bits change. Linux clears those bits when an executable file
  // changes owner, so the mode must be set after the owner or 06755 would end as 0755.
  const FileAttributes nobody{06755, 65534, 65534};
  ASSERT_TRUE(staging->placeFrom(old.get(), "tool", "tool", nobody, &how).ok());
  EXPECT_NE(how.how, Placement::kLinked);
  struct stat placed = statOf(staging->stagingPath() + "/tool");
  EXPECT_EQ(placed.st_mode & 07777, 06755u);
  EXPECT_EQ(placed.st_uid, 65534u);
  EXPECT_EQ(placed.st_gid, 65534u);
  // The installed tool must keep its own owner and bits, as it is still in use until the switch.
  struct stat kept = statOf(dir.file("app/tool"));
  EXPECT_EQ(kept.st_mode & 07777, 04755u);
  EXPECT_EQ(kept.st_uid, 0u);
}

// A staged file with other names, a hard link to an installed file or to
// any other, is never written into nor given another mode or owner:
// openFile begins a new file there, setAttributes gives it a copy of its own.
TEST(Staging, AFileWithOtherNamesIsReplacedNotChanged) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("app").c_str(), 0755), 0);
  const std::string outside = dir.file("outside");
  writeFile(outside, "shared content");
  chmod(outside.c_str(), 0644);
  std::unique_ptr<Staging> staging = openOrFail(dir.file("app"));
  ASSERT_TRUE(staging);
  const std::string staged = staging->stagingPath();
  // Brings the outside file to four names: its own and three in the staged tree. Replacing
  // "resumed" and "settled" takes two away, which gives the link count of 2 expected below.
  for (const char* name : {"resumed", "settled", "as it is"}) {
    ASSERT_EQ(link(outside.c_str(), (staged + "/" + name).c_str()), 0);
  }
  ASSERT_TRUE(writeStaged(*staging, "resumed", "new").ok());
  ASSERT_TRUE(staging->setAttributes("settled", ours(0600)).ok());
  ASSERT_TRUE(staging->setAttributes("as it is", ours(0644)).ok());

  EXPECT_EQ(readFile(outside), bytesOf("shared content"));
  EXPECT_EQ(statOf(outside).st_mode & 07777, 0644u);
  EXPECT_EQ(statOf(outside).st_nlink, 2u) << "only the file that had the attributes already stays linked";
  EXPECT_EQ(readFile(staged + "/resumed"), bytesOf("new"));
  EXPECT_EQ(readFile(staged + "/settled"), bytesOf("shared content"));
  EXPECT_EQ(statOf(staged + "/settled").st_mode & 07777, 0600u);
  EXPECT_EQ(statOf(staged + "/as it is").st_ino, statOf(outside).st_ino);
}

// Fault cases, each in a child with mounts of its own. The child's result
// says which step went otherwise than expected.
TEST(Staging, RefusesAMountPoint) {
  TempDir dir;
  const std::string tmpfs = dir.file("tmpfs"), bound = dir.file("bound"), other = dir.file("other");
  for (const std::string& folder : {tmpfs, bound, other}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  int result = testing::inPrivateMounts([&] {
    if (!testing::mountTmpfs(tmpfs, 64 * 1024)) return 10;
    // A bind mount within one file system has the same device number on both sides, so comparing
    // device numbers alone would miss it. The tmpfs above is the case where they differ.
    if (mount(other.c_str(), bound.c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
    for (const std::string& folder : {tmpfs, bound}) {
      std::unique_ptr<Staging> staging;
      if (Staging::open(folder, kMarker, staging).code() != ErrorCode::kFolderRefused) return 1;
    }
    return 0;
  });
  if (result == -1) GTEST_SKIP() << "no mount namespace can be had";
  EXPECT_EQ(result, 0);
  // Read in the parent, where the child's mounts do not show. A staging folder made beside a mount
  // point would lie in this directory and still be seen.
  EXPECT_EQ(sortedNames(dir.path()), (std::vector<std::string>{"bound", "other", "tmpfs"}));
}

// What is mounted in the staged tree, a file system or a bind mount, is
// neither written, nor given a mode, nor emptied.
TEST(Staging, NeverWritesOnWhatIsMountedInTheStagedTree) {
  TempDir dir("/var/tmp");
  const std::string app = dir.file("app"), other = dir.file("other");
  ASSERT_EQ(mkdir(app.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  writeFile(other + "/kept", "mounted");
  writeFile(dir.file("file"), "mounted");
  const std::string staged = dir.file(".app.drevix-staging");
  // The empty name makes the staged root itself and must come first, as the other two lie in it.
  // Mode 0700 meets the rule that no one else may write to a tree that is taken over.
  for (const char* name : {"", "/tmpfs", "/bound"}) ASSERT_EQ(mkdir((staged + name).c_str(), 0700), 0);
  // A file can be bind-mounted only over something that exists, so this empty one serves as the
  // mount point.
  writeFile(staged + "/file", "");
  // A staged tree of this run's product, as an earlier run leaves it.
  writeFile(staged + "/.drevix-release", "drevix-release 1\nproduct org.example.app\nsequence 3\n");
  int result = testing::inPrivateMounts([&] {
    if (!testing::mountTmpfs(staged + "/tmpfs", 64 * 1024)) return 10;
    // Written after the mount, so it lies on the tmpfs and not in the folder hidden beneath it.
    writeFile(staged + "/tmpfs/kept", "mounted");
    if (mount(other.c_str(), (staged + "/bound").c_str(), nullptr, MS_BIND, nullptr) != 0) return 11;
    if (mount(dir.file("file").c_str(), (staged + "/file").c_str(), nullptr, MS_BIND, nullptr) != 0) return 12;
    std::unique_ptr<Staging> staging;
    // The tree must be taken as resumed, or the calls below would not be tried against the one
    // that holds the mounts.
    if (!Staging::open(app, kMarker, staging).ok() || !staging->resumed()) return 1;
    for (const std::string mounted : {"tmpfs", "bound"}) {
      UniqueFd file;
      if (staging->makeFolder(mounted + "/sub").code() != ErrorCode::kFolderRefused) return 2;
      if (staging->openFile(mounted + "/new", file).code() != ErrorCode::kFolderRefused) return 3;
      if (staging->setAttributes(mounted, ours(0700)).code() != ErrorCode::kFolderRefused) return 4;
      if (staging->remove(mounted).code() != ErrorCode::kFolderRefused) return 5;
      // Catches both kinds of harm at once: a "sub" or "new" created on the mount, and a "kept"
      // removed from it.
      if (sortedNames(staged + "/" + mounted) != std::vector<std::string>{"kept"}) return 6;
      // 0700 is what setAttributes was asked for above. Seeing it here would mean the mounted root
      // was changed in spite of the error returned.
      if ((statOf(staged + "/" + mounted).st_mode & 07777) == 0700) return 8;
    }
    UniqueFd file;
    if (staging->openFile("file", file).ok() || staging->setAttributes("file", ours(0600)).ok()) return 9;
    // What the mounted files hold is read outside, where a missing one
    // cannot end the child by an exception.
    return 0;
  });
  if (result == -1) GTEST_SKIP() << "no mount namespace can be had";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(readFile(other + "/kept"), bytesOf("mounted"));
  EXPECT_EQ(readFile(dir.file("file")), bytesOf("mounted"));
}

TEST(Staging, RefusesAFileSystemThatCannotExchangeAndLeavesTheFolder) {
  TempDir dir;
  ASSERT_EQ(mkdir(dir.file("app").c_str(), 0755), 0);
  writeFile(dir.file("app/old"), "old release");
  int result = testing::inPrivateMounts([&] {
    std::unique_ptr<Staging> staging;
    if (!Staging::open(dir.file("app"), kMarker, staging).ok()) return 1;
    if (!writeStaged(*staging, "new", "new release").ok() || !staging->sync().ok()) return 2;
    // Comes after staging and sync so that the switch is the step that meets the filter, and in
    // the child so that the test process is not affected.
    if (!testing::withoutRenameExchange()) return 10;
    return staging->switchOver().code() == ErrorCode::kFolderRefused ? 0 : 3;
  });
  if (result == -1) GTEST_SKIP() << "no child with a system call filter can be had";
  EXPECT_EQ(result, 0);
  EXPECT_EQ(sortedNames(dir.file("app")), (std::vector<std::string>{"old"}));
  // The failed switch leaves the finished staged tree in place, where a later run can find it.
  EXPECT_EQ(readFile(dir.file(".app.drevix-staging/new")), bytesOf("new release"));
}

TEST(Staging, AFullFileSystemStopsStagingAndLeavesTheFolder) {
  TempDir dir;
  const std::string fs = dir.file("fs");
  ASSERT_EQ(mkdir(fs.c_str(), 0755), 0);
  int result = testing::inPrivateMounts([&] {
    // The installed file takes 160 of the 256 KiB, so fewer than 96 remain and a second copy of
    // 160 cannot fit. tmpfs cannot share blocks between files, so a clone is no way out.
    if (!testing::mountTmpfs(fs, 256 * 1024)) return 10;
    const std::string app = fs + "/app";
    if (mkdir(app.c_str(), 0755) != 0) return 11;
    writeFile(app + "/big", testing::randomBytes(160 * 1024, 3));
    chmod((app + "/big").c_str(), 0644);
    std::unique_ptr<Staging> staging;
    if (!Staging::open(app, kMarker, staging).ok()) return 1;
    UniqueFd old(open(app.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // A copy does not fit; a link takes no room.
    if (staging->placeFrom(old.get(), "big", "big", ours(0600)).code() != ErrorCode::kNoSpace) return 2;
    // The remainder by 01000 keeps the nine permission bits and drops the file type: 0100644
    // becomes 0644. The failed copy must have changed neither the installed file's mode nor the
    // folder's names.
    if (sortedNames(app) != std::vector<std::string>{"big"} || statOf(app + "/big").st_mode % 01000 != 0644) return 3;
    Placed placed;
    // The same path is tried again after the failure, so whatever the broken copy left there must
    // not get in the way. The mode now matches the old file's, which allows a link.
    if (!staging->placeFrom(old.get(), "big", "big", ours(0644), &placed).ok()) return 4;
    if (placed.how != Placement::kLinked) return 5;
    if (!staging->sync().ok() || !staging->switchOver().ok() || !staging->removeOld().ok()) return 6;
    // The content is still there after the old tree's removal because the new tree's link keeps
    // the inode alive. The comparison needs randomBytes to give the same bytes again for the same
    // arguments.
    return readFile(app + "/big") == testing::randomBytes(160 * 1024, 3) ? 0 : 7;
  });
  if (result == -1) GTEST_SKIP() << "no mount namespace can be had";
  EXPECT_EQ(result, 0);
}

}  // namespace
}  // namespace drevix::update
