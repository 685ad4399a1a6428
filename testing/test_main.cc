// The main of every test program: each runs with a /tmp of its own, so that
// nothing a test or a program it starts leaves there (a temporary file of a
// killed run, say) lands in the machine's /tmp.
//
// As the superuser the process enters a mount namespace of its own, before
// any thread is started, and binds a fresh folder under /var/tmp over /tmp;
// the folder is on the file system /tmp is usually on, so programs that
// choose where to stage by the file system behave as they would. What is
// left in it is removed when the tests end. Without the superuser's rights
// no namespace is taken: a user namespace would make the tests that need
// the real superuser (another user's files, chown) behave otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

// The folder bound over /tmp, or empty when /tmp is the machine's.
std::string privateTmp() {
  if (geteuid() != 0) return {};
  char pattern[] = "/var/tmp/drevix-tests-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return {};
  const std::string folder = pattern;
  bool bound = chmod(folder.c_str(), 01777) == 0 && unshare(CLONE_NEWNS) == 0 &&
               mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
               mount(folder.c_str(), "/tmp", nullptr, MS_BIND, nullptr) == 0;
  if (!bound) {
    rmdir(folder.c_str());
    return {};
  }
  return folder;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = privateTmp();
  // Every server a test talks to is on 127.0.0.1: never through a proxy.
  setenv("no_proxy", "*", 1);
  setenv("NO_PROXY", "*", 1);
  ::testing::InitGoogleTest(&argc, argv);
  int status = RUN_ALL_TESTS();
  if (!folder.empty()) {
    // Through the bind, then the folder itself once it is no longer bound.
    umount2("/tmp", MNT_DETACH);
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return status;
}
