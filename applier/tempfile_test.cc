/*
 * Exercises makeTempFile and moveIntoPlace against real file systems, checking what is left on
 * disk as well as the returned code. Moves inside the scratch directory take the rename path,
 * while moves to /dev/shm or a small tmpfs force the copy, and a locked directory forces the
 * rewrite in place. Bodies that need mounts or another user report through small distinct
 * integers, where 0 is success and each other number tells which step failed.
 */
#include "applier/tempfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;
using testing::TempDir;
using testing::fileExists;
using testing::readFile;
using testing::writeFile;

// The descriptor opendir uses for the listing is counted too. It adds the same one each time, so
// compare two counts and don't read one alone.
int openDescriptorCount() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  while (dirent* entry = readdir(dir)) count += entry->d_name[0] != '.';
  closedir(dir);
  return count;
}

// Follows links, and the mask 07777 keeps the set-user-ID, set-group-ID and sticky bits beside the
// permissions.
mode_t modeOf(const std::string& path) {
  struct stat status;
  EXPECT_EQ(stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Runs `body` as an ordinary user, so that directory permissions apply.
int withoutPrivileges(const std::function<int()>& body) {
  // Only root has to switch user; anyone else is already bound by directory permissions.
  return geteuid() == 0 ? testing::asNobody(body) : body();
}

TEST(MakeTempFile, MakesDistinctEmptyFilesAndKeepsMaskAndDescriptors) {
  mode_t previous = umask(077);
  int descriptors = openDescriptorCount();
  char first[256], second[256];
  ASSERT_EQ(makeTempFile(first), 0);
  EXPECT_EQ(openDescriptorCount(), descriptors);
  ASSERT_EQ(makeTempFile(second), 0);
  EXPECT_EQ(openDescriptorCount(), descriptors);
  // One call both restores the old mask and returns the one in force, which must still be the 077
  // set above.
  EXPECT_EQ(umask(previous), 077);

  for (const char* path : {first, second}) {
    // Eleven characters of "/tmp/Drevix" plus the six that mkstemp fills in make 17, without the
    // NUL.
    EXPECT_EQ(std::strlen(path), 17u);
    EXPECT_EQ(std::strncmp(path, "/tmp/Drevix", 11), 0) << path;
    struct stat status;
    ASSERT_EQ(lstat(path, &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0);
    unlink(path);
  }
  EXPECT_STRNE(first, second);
}

TEST(MakeTempFile, WorksWithStandardInputClosed) {
  // Run in a child: closing descriptor 0 in the test process would leak into
  // every later test.
  int result = testing::inPrivateMounts([] {
    // A new descriptor takes the lowest free number, so the temporary file is opened as 0. If
    // makeTempFile left it open, or took 0 for a failure, it would show here.
    close(0);
    char path[256];
    if (makeTempFile(path) != 0) return 1;
    bool leaked = fcntl(0, F_GETFD) != -1;
    unlink(path);
    return leaked ? 2 : 0;
  });
  // Without a private mount namespace the same check runs in a plain forked child; this test needs
  // a separate process, not the mounts.
  if (result == -1) {
    pid_t pid = fork();
    if (pid == 0) {
      close(0);
      char path[256];
      int rc = makeTempFile(path);
      bool leaked = fcntl(0, F_GETFD) != -1;
      if (rc == 0) unlink(path);
      _exit(rc != 0 ? 1 : leaked ? 2 : 0);
    }
    int status;
    waitpid(pid, &status, 0);
    result = WEXITSTATUS(status);
  }
  EXPECT_EQ(result, 0);
}

TEST(MakeTempFile, FailsWithoutTouchingBufferOrMaskWhenTmpIsReadOnly) {
  int result = testing::inPrivateMounts([] {
    if (!testing::mountReadOnly("/tmp")) return 10;
    umask(027);
    // The marker shows that the path is written only after the file has been made: makeTempFile
    // works on its own copy of the template until then.
    char path[256] = "unchanged";
    if (makeTempFile(path) != -1) return 1;
    if (std::strcmp(path, "unchanged") != 0) return 2;
    // The mask can be read only by setting it, so 0 is put in its place.
    if (umask(0) != 027) return 3;
    return 0;
  });
  if (result == -1) GTEST_SKIP() << "needs root or a user namespace for a private mount namespace";
  EXPECT_EQ(result, 0);
}

// The members depend on their order: source_ is built from dir_, which must be declared first.
class MoveIntoPlace : public ::testing::Test {
 protected:
  TempDir dir_;
  std::string source_ = dir_.file("source");
};

TEST_F(MoveIntoPlace, SameFileSystemRenamesTheFileItself) {
  writeFile(source_, "content");
  chmod(source_.c_str(), 0640);
  struct stat before;
  ASSERT_EQ(stat(source_.c_str(), &before), 0);
  std::string target = dir_.file("target");
  writeFile(target, "old target");

  ASSERT_EQ(moveIntoPlace(source_.c_str(), target.c_str()), 0);
  struct stat after;
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  // The same inode number proves a rename, since a copy would have made a new file.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_FALSE(fileExists(source_));
}

// /dev/shm is a tmpfs, so a rename from the scratch directory fails and the
// content has to be copied across.
TEST_F(MoveIntoPlace, AcrossFileSystemsCopiesExactlyWithTheSourceMode) {
  TempDir other("/dev/shm");
  // The sizes straddle the 4096 boundary, and 300000 exceeds the 65536-byte copy piece: four full
  // pieces make 262144 bytes and a fifth carries the remaining 37856.
  for (size_t size : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{8192}, size_t{300000}}) {
    Bytes content = testing::randomBytes(size, size);
    writeFile(source_, content);
    chmod(source_.c_str(), 0604);
    std::string target = other.file("target");
    writeFile(target, "previous");
    // Differs from the source's 0604, so the check below tells which of the two modes the result
    // took.
    chmod(target.c_str(), 0666);

    ASSERT_EQ(moveIntoPlace(source_.c_str(), target.c_str()), 0) << size;
    EXPECT_EQ(readFile(target), content) << size;
    EXPECT_EQ(modeOf(target), 0604u) << size;
    EXPECT_FALSE(fileExists(source_)) << size;
  }
  // Nothing but the target is left beside it.
  int entries = 0;
  // Names with a leading dot count when longer than two characters, because a leftover sibling
  // copy would be called .Drevix and a suffix. The length test drops "." and "..".
  DIR* listing = opendir(other.path().c_str());
  while (dirent* entry = readdir(listing)) entries += entry->d_name[0] != '.' || std::strlen(entry->d_name) > 2;
  closedir(listing);
  EXPECT_EQ(entries, 1);
}

TEST_F(MoveIntoPlace, EmptySourceAcrossFileSystemsFailsAndKeepsBoth) {
  TempDir other("/dev/shm");
  writeFile(source_, "");
  std::string target = other.file("target");
  writeFile(target, "keep me");
  // The refusal belongs to the copy path, which checks for size 0 before it creates a sibling. A
  // rename has no such check.
  EXPECT_EQ(moveIntoPlace(source_.c_str(), target.c_str()), -1);
  EXPECT_TRUE(fileExists(source_));
  EXPECT_EQ(readFile(target), testing::bytesOf("keep me"));
}

TEST_F(MoveIntoPlace, MissingSourceOrDirectoryFails) {
  std::string target = dir_.file("target");
  writeFile(target, "keep me");
  EXPECT_EQ(moveIntoPlace(dir_.file("absent").c_str(), target.c_str()), -1);
  EXPECT_EQ(readFile(target), testing::bytesOf("keep me"));

  writeFile(source_, "content");
  EXPECT_EQ(moveIntoPlace(source_.c_str(), dir_.file("no/such/dir/target").c_str()), -1);
  EXPECT_EQ(readFile(source_), testing::bytesOf("content"));
}

TEST_F(MoveIntoPlace, WritableTargetInLockedDirectoryIsRewrittenInPlace) {
  TempDir other("/dev/shm");
  std::string locked = other.file("locked");
  ASSERT_EQ(mkdir(locked.c_str(), 0777), 0);
  std::string target = locked + "/target";
  // Being longer than "new", it makes the rewrite cut the file to 3 bytes; without that the old
  // tail would follow the new content.
  writeFile(target, "previous content, longer than the new one");
  chmod(target.c_str(), 0666);
  // With no write permission here the sibling cannot be created, and that refusal selects the
  // rewrite in place. The target's own 0666 still lets it be opened for writing.
  chmod(locked.c_str(), 0555);
  chmod(other.path().c_str(), 0755);
  writeFile(source_, "new");
  chmod(source_.c_str(), 0666);
  // Removing the source after the move takes write permission on its directory, which the ordinary
  // user gets here.
  chmod(dir_.path().c_str(), 0777);

  std::string source = source_;
  int result = withoutPrivileges([&] { return moveIntoPlace(source.c_str(), target.c_str()) == 0 ? 0 : 1; });
  ASSERT_NE(result, -1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(readFile(target), testing::bytesOf("new"));
  EXPECT_FALSE(fileExists(source_));
}

// A full target file system must not cost the existing target its content.
TEST_F(MoveIntoPlace, FullTargetFileSystemLeavesTargetAndSourceIntact) {
  Bytes content = testing::randomBytes(200000, 7);
  writeFile(source_, content);
  std::string source = source_;
  std::string mountPoint = dir_.file("small");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0777), 0);
  int result = testing::inPrivateMounts([&] {
    // The limit of 65536 bytes cannot hold the 200000 bytes of content, so the copy into the
    // sibling fails part way while the target is still untouched.
    if (!testing::mountTmpfs(mountPoint, 64 * 1024)) return 10;
    std::string target = mountPoint + "/target";
    writeFile(target, "the old target");
    if (moveIntoPlace(source.c_str(), target.c_str()) != -1) return 1;
    if (readFile(target) != testing::bytesOf("the old target")) return 2;
    if (readFile(source) != content) return 3;
    DIR* listing = opendir(mountPoint.c_str());
    int entries = 0;
    while (dirent* entry = readdir(listing)) entries += std::strcmp(entry->d_name, ".") && std::strcmp(entry->d_name, "..");
    closedir(listing);
    // A second entry would be the half-written sibling, which has to be gone after the failed
    // copy.
    return entries == 1 ? 0 : 4;
  });
  if (result == -1) GTEST_SKIP() << "needs root or a user namespace for a private mount namespace";
  EXPECT_EQ(result, 0);
}

// A device, FIFO or folder at the target is never replaced by a file.
TEST_F(MoveIntoPlace, RefusesTargetsThatAreNotRegularFiles) {
  for (const char* kind : {"FIFO", "folder"}) {
    writeFile(source_, "content");
    std::string target = dir_.file(std::string("target-") + kind);
    ASSERT_EQ(std::string(kind) == "FIFO" ? mkfifo(target.c_str(), 0644) : mkdir(target.c_str(), 0755), 0);
    struct stat before, after;
    ASSERT_EQ(lstat(target.c_str(), &before), 0);
    EXPECT_EQ(moveIntoPlace(source_.c_str(), target.c_str()), kMoveFailed) << kind;
    ASSERT_EQ(lstat(target.c_str(), &after), 0);
    // The inode number shows that the very same object is still there, not a new one of the same
    // kind.
    EXPECT_EQ(after.st_ino, before.st_ino) << kind;
    EXPECT_EQ(readFile(source_), testing::bytesOf("content")) << kind;
  }
}

// A link at the target stays; the file it resolves to is replaced, by a
// rename on the same file system and by a copy on another.
TEST_F(MoveIntoPlace, FollowsALinkAtTheTarget) {
  TempDir other("/dev/shm");
  for (const TempDir* place : {&dir_, &other}) {
    std::string real = place->file("real"), link = dir_.file("link");
    writeFile(real, "previous");
    // Clears the link left by the first round, since symlink fails on an existing name; in the
    // first round there is nothing to remove.
    unlink(link.c_str());
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
    writeFile(source_, "content");
    ASSERT_EQ(moveIntoPlace(source_.c_str(), link.c_str()), kMoved) << place->path();
    struct stat status;
    ASSERT_EQ(lstat(link.c_str(), &status), 0);
    // A rename onto the link's own name would have turned it into a regular file.
    EXPECT_TRUE(S_ISLNK(status.st_mode)) << place->path();
    EXPECT_EQ(readFile(real), testing::bytesOf("content")) << place->path();
    EXPECT_FALSE(fileExists(source_));
  }
}

// A rewrite in place whose file system has no room for the new content is
// refused before the first write: target and source stay as they were.
// Where no room can be set aside, it fails part way instead, reports the
// damage and keeps the source, the only complete copy, without its
// set-user-ID bit.
TEST_F(MoveIntoPlace, RewriteInPlaceWithoutRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  Bytes content = testing::randomBytes(200000, 8);
  std::string source = source_, mountPoint = dir_.file("small");
  ASSERT_EQ(mkdir(mountPoint.c_str(), 0755), 0);
  chmod(dir_.path().c_str(), 0777);
  for (bool canReserve : {true, false}) {
    SCOPED_TRACE(canReserve ? "room can be set aside" : "no room can be set aside");
    writeFile(source_, content);
    int result = testing::inPrivateMounts([&] {
      if (!testing::mountTmpfs(mountPoint, 64 * 1024)) return 10;
      std::string target = mountPoint + "/target";
      writeFile(target, "the old target");
      // The locked directory refuses a sibling, and the writable target leaves the rewrite in
      // place as the way on.
      if (chmod(target.c_str(), 0666) != 0 || chmod(mountPoint.c_str(), 0555) != 0) return 11;
      const passwd* nobody = getpwnam("nobody");
      // The user who runs the move must own the source, or changing its mode after a damaged
      // rewrite would be refused.
      if (nobody == nullptr || chown(source.c_str(), nobody->pw_uid, nobody->pw_gid) != 0) return 12;
      // Comes after chown, which on Linux clears the set-user-ID bit of an executable file.
      if (chmod(source.c_str(), 04755) != 0) return 13;
      MoveResult expected = canReserve ? kMoveFailed : kMoveDamagedTarget;
      int moved = testing::asNobody([&] {
        if (!canReserve && !testing::withoutFallocate()) return 2;
        return moveIntoPlace(source.c_str(), target.c_str()) == expected ? 0 : 1;
      });
      // Shifts the inner code clear of the others: 21 is an unexpected move result, 22 means
      // fallocate could not be disabled.
      if (moved != 0) return 20 + moved;
      if (readFile(source) != content) return 3;
      // A refused move leaves 04755 alone; a damaging one masks it with 0777, which gives 0755.
      if (modeOf(source) != (canReserve ? 04755 : 0755)) return 4;
      // The old target has 14 bytes, so a size above 1000 proves that new content had already been
      // written over it.
      if (!canReserve) return readFile(target).size() > 1000 ? 0 : 5;
      return readFile(target) == testing::bytesOf("the old target") ? 0 : 6;
    });
    if (result == -1) GTEST_SKIP() << "needs a private mount namespace";
    EXPECT_EQ(result, 0);
  }
}

}  // namespace
}  // namespace drevix
