/*
 * Checks folder scans and the pairing of releases. The scanning tests build real files, links and
 * FIFOs in a temporary folder, scan it, and compare the tree as text, so one string comparison
 * covers paths, sizes, digests and order together. The pairing test needs no disk: it fills the
 * trees by hand and reads back mappings, added and removed paths. The last test takes the scan of
 * a single folder, which the first test holds against written-out lines, as the reference for
 * releases scanned together.
 */
#include "authoring/tree/release_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testing/test_util.h"

namespace drevix {
namespace {

using testing::Bytes;

// Expected digests are computed from the text through the test helper, so the listings below
// contain no digest constants.
std::string hexOf(const std::string& text) { return toHex(testing::digestOf(testing::bytesOf(text))); }

// mkdir makes one level at a time, so a parent must come before its children in `names`. A failed
// ASSERT leaves only this helper; the calling test goes on.
void makeDirs(const testing::TempDir& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) ASSERT_EQ(mkdir(dir.file(name).c_str(), 0755), 0) << name;
}

// Keeps the order of both vectors, so a wrongly sorted tree gives a different text. The root and
// the stamps are left out, which lets trees scanned under different names of one folder compare
// equal.
std::string listing(const ReleaseTree& tree) {
  std::string text;
  for (const TreeFile& file : tree.files) text += file.path + " " + std::to_string(file.size) + " " + toHex(file.digest) + "\n";
  for (const SkippedPath& skipped : tree.skipped) text += skipped.path + " (" + skipped.kind + ")\n";
  return text;
}

TEST(ReleaseTree, RegularFilesByRelativePathInByteOrder) {
  testing::TempDir dir;
  // Folders get no line of their own: r/empty-folder must leave no trace in the listing.
  makeDirs(dir, {"r", "r/a", "r/a/deep", "r/empty-folder", "r/\xc3\xa9t\xc3\xa9"});
  testing::writeFile(dir.file("r/a.txt"), "dot");
  testing::writeFile(dir.file("r/a/b"), "b");
  testing::writeFile(dir.file("r/a/deep/c"), "");
  testing::writeFile(dir.file("r/Z"), "capital");
  testing::writeFile(dir.file("r/\xc3\xa9t\xc3\xa9/x"), "non-ascii");
  ASSERT_EQ(symlink("a", dir.file("r/link-to-folder").c_str()), 0);
  ASSERT_EQ(symlink("a.txt", dir.file("r/link-to-file").c_str()), 0);
  ASSERT_EQ(symlink("nowhere", dir.file("r/dangling").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer comes, so a scan that tried to
  // digest this one could hang instead of failing.
  ASSERT_EQ(mkfifo(dir.file("r/a/pipe").c_str(), 0644), 0);

  ReleaseTree tree;
  ASSERT_EQ(scanReleaseTree(dir.file("r"), tree).detail(), "");
  EXPECT_EQ(tree.root, dir.file("r"));
  // '.' (0x2e) sorts before '/' (0x2f); bytes above 0x7f after every ASCII one.
  EXPECT_EQ(listing(tree), "Z 7 " + hexOf("capital") + "\n" +  //
                               "a.txt 3 " + hexOf("dot") + "\n" +  //
                               "a/b 1 " + hexOf("b") + "\n" +      //
                               "a/deep/c 0 " + hexOf("") + "\n" +  //
                               "\xc3\xa9t\xc3\xa9/x 9 " + hexOf("non-ascii") + "\n" +
                               "a/pipe (FIFO)\n"
                               "dangling (symbolic link)\n"
                               "link-to-file (symbolic link)\n"
                               "link-to-folder (symbolic link)\n");

  // The root may be named with a trailing slash or through a link.
  ASSERT_EQ(symlink("r", dir.file("r-link").c_str()), 0);
  for (std::string root : {dir.file("r/"), dir.file("r-link")}) {
    ReleaseTree again;
    ASSERT_EQ(scanReleaseTree(root, again).detail(), "");
    EXPECT_EQ(listing(again), listing(tree)) << root;
  }
  // The slash is added only where the root lacks one: "r/" and "r" both give "r/a/b".
  EXPECT_EQ(joinPath(dir.file("r/"), "a/b"), dir.file("r/a/b"));
  EXPECT_EQ(joinPath(dir.file("r"), "a/b"), dir.file("r/a/b"));
  EXPECT_TRUE(isFolder(dir.file("r-link")));
  EXPECT_FALSE(isFolder(dir.file("r/a.txt")));
  EXPECT_FALSE(isFolder(dir.file("missing")));
}

TEST(ReleaseTree, UnreadableFolderOrFileFails) {
  testing::TempDir dir;
  makeDirs(dir, {"r", "r/locked", "s", "out"});
  testing::writeFile(dir.file("s/secret"), "s");
  ReleaseTree tree;
  EXPECT_EQ(scanReleaseTree(dir.file("missing"), tree).detail(),
            "cannot open the folder " + dir.file("missing") + ": No such file or directory");
  // A regular file given as the root is an error, not a tree of one file.
  EXPECT_EQ(scanReleaseTree(dir.file("s/secret"), tree).detail(),
            "cannot open the folder " + dir.file("s/secret") + ": Not a directory");

  // Refused by permissions, which the superuser does not meet.
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  // The results are written as nobody, so this folder must be open to other users.
  ASSERT_EQ(chmod(dir.file("out").c_str(), 0777), 0);
  // The folder r itself can still be opened; the refusal comes one level down and must fail the
  // whole scan.
  ASSERT_EQ(chmod(dir.file("r/locked").c_str(), 0), 0);
  ASSERT_EQ(chmod(dir.file("s/secret").c_str(), 0), 0);
  // Each error text goes through a file in out and is compared after the call, outside the
  // restricted user.
  int rc = testing::asNobody([&] {
    for (const char* name : {"r", "s"}) {
      ReleaseTree tree;
      testing::writeFile(dir.file("out/") + name, scanReleaseTree(dir.file(name), tree).detail());
    }
    return 0;
  });
  // Reached after the two checks above that need no permissions, so those count even where this
  // part is skipped.
  if (rc == -1) GTEST_SKIP() << "cannot run as nobody to be refused by permissions";
  ASSERT_EQ(rc, 0);
  EXPECT_EQ(testing::readFile(dir.file("out/r")),
            testing::bytesOf("cannot open the folder " + dir.file("r/locked") + ": Permission denied"));
  EXPECT_EQ(testing::readFile(dir.file("out/s")),
            testing::bytesOf("cannot open " + dir.file("s/secret") + ": Permission denied"));
}

// The stamp is not given and stays all zero; the pairing checks use paths, digests and sizes.
TreeFile file(const std::string& path, const std::string& text) {
  return {path, testing::digestOf(testing::bytesOf(text)), text.size()};
}

TEST(ReleaseTree, PairingByPath) {
  std::vector<ReleaseTree> olds(3);
  olds[0].root = "r1";
  // Paths are written in byte order, as a scanned tree would hold them.
  olds[0].files = {file("a", "a1"), file("gone", "g"), file("lib/x", "x1")};
  olds[1].root = "r2";
  olds[1].files = {file("lib/x", "x2"), file("only-in-r2", "o")};
  olds[2].root = "r3";
  olds[2].files = {file("a", "a3"), file("gone", "g")};
  ReleaseTree next;
  next.root = "new";
  next.files = {file("a", "a9"), file("fresh", "f"), file("lib/x", "x9")};

  ReleasePairing pairing;
  pairReleases(olds, next, pairing);
  std::string mappings;
  for (const TreeMapping& m : pairing.mappings) {
    // One line per mapping: path@release old size>new size. The paired texts are all two bytes
    // long, so sizes cannot tell them apart; " x9" marks a target by its digest.
    mappings += m.path + "@" + std::to_string(m.release) + " " + std::to_string(m.from.size) + ">" +
                std::to_string(m.to.size) + (m.to.digest == file("", "x9").digest ? " x9" : "") + "\n";
  }
  // Sorted by path first, then by release: r2 has no "a", so a@0 is followed by a@2, and r3 has no
  // lib/x.
  EXPECT_EQ(mappings, "a@0 2>2\na@2 2>2\nlib/x@0 2>2 x9\nlib/x@1 2>2 x9\n");
  // "a1" and "a3" have the same size, so only the digest shows that the mapping took its old
  // content from r1.
  EXPECT_EQ(pairing.mappings[0].from.digest, file("", "a1").digest);
  EXPECT_EQ(pairing.added, std::vector<std::string>{"fresh"});
  ASSERT_EQ(pairing.removed.size(), 2u);
  EXPECT_EQ(pairing.removed[0].path, "gone");
  // One record for a path however many releases have it: r1 and r3 give 0 and 2.
  EXPECT_EQ(pairing.removed[0].releases, (std::vector<size_t>{0, 2}));
  EXPECT_EQ(pairing.removed[1].path, "only-in-r2");
  EXPECT_EQ(pairing.removed[1].releases, (std::vector<size_t>{1}));
  EXPECT_EQ(pairing.olds.size(), 3u);
  EXPECT_EQ(pairing.next.root, "new");
}

// Tells only whether a stamp is all zero, the mark of a file that changed while it was digested;
// the stamp's values are not compared.
std::string stamps(const ReleaseTree& tree) {
  std::string text;
  for (const TreeFile& file : tree.files) text += file.path + (file.stamp == FileStamp{} ? " moved\n" : " kept\n");
  return text;
}

// Releases scanned together, walked two at a time, give each tree what its
// own scan gives: files both have (sizes around the read pieces), files and
// folders only one has, a name that is a folder in one and a file, a link
// or a FIFO in the other.
TEST(ReleaseTree, ScannedTogetherAsEachAlone) {
  testing::TempDir dir;
  makeDirs(dir, {"r1", "r2", "r3", "new"});
  for (const char* root : {"r1", "r2", "r3", "new"}) {
    makeDirs(dir, {std::string(root) + "/lib", std::string(root) + "/lib/deep"});
  }
  makeDirs(dir, {"r1/only-r1", "new/only-new", "r1/mixed", "r2/mixed"});
  auto write = [&](const std::string& path, size_t size, uint64_t seed) {
    testing::writeFile(dir.file(path), testing::randomBytes(size, seed));
  };
  // 16384 with a neighbour on each side, and 50000, which is three times 16384 and 848 more.
  const size_t sizes[] = {0, 1, 16383, 16384, 16385, 50000};
  // Shifting and reversing the sizes makes files of one name end at different points. For k = 0,
  // r1 and r3 are empty, r2 has 1 byte and new has 50000; for k = 5, r1 and r3 have 50000 while r2
  // and new are empty.
  for (size_t k = 0; k < std::size(sizes); ++k) {
    std::string name = "lib/f" + std::to_string(k);
    write("r1/" + name, sizes[k], 1);
    write("r2/" + name, sizes[(k + 1) % std::size(sizes)], 2);
    write("r3/" + name, sizes[k], 1);
    write("new/" + name, sizes[std::size(sizes) - 1 - k], 3);
  }
  write("r1/lib/deep/same", 20000, 4);
  write("new/lib/deep/same", 20000, 4);
  write("r1/only-r1/x", 10, 5);
  write("new/only-new/y", 10, 6);
  write("new/mixed", 7, 7);       // a folder in r1 and r2, a file here
  write("r1/mixed/inner", 7, 8);
  write("r3/mixed", 9, 9);
  // The same name is a link here and a regular file in new, so it must be skipped in one tree and
  // digested in the other.
  ASSERT_EQ(symlink("lib", dir.file("r1/link").c_str()), 0);
  write("new/link", 3, 10);
  ASSERT_EQ(mkfifo(dir.file("r2/lib/pipe").c_str(), 0644), 0);
  write("r3/lib/pipe", 5, 11);

  // With the new release this scans one to four trees, so both odd and even counts meet the walk
  // by twos.
  for (size_t olds = 0; olds <= 3; ++olds) {
    std::vector<std::string> roots;
    for (size_t r = 0; r < olds; ++r) roots.push_back(dir.file("r" + std::to_string(r + 1)));
    ReleasePairing pairing;
    ASSERT_EQ(scanReleases(roots, dir.file("new"), pairing).detail(), "") << olds;
    ASSERT_EQ(pairing.olds.size(), olds);
    // The pointers lead into `pairing`, which must not change while they are in use.
    std::vector<std::pair<std::string, const ReleaseTree*>> scanned;
    for (size_t r = 0; r < olds; ++r) scanned.emplace_back(roots[r], &pairing.olds[r]);
    scanned.emplace_back(dir.file("new"), &pairing.next);
    for (const auto& [root, tree] : scanned) {
      ReleaseTree alone;
      ASSERT_EQ(scanReleaseTree(root, alone).detail(), "");
      EXPECT_EQ(tree->root, alone.root);
      EXPECT_EQ(listing(*tree), listing(alone)) << olds << " " << root;
      EXPECT_EQ(stamps(*tree), stamps(alone)) << olds << " " << root;
    }
  }
}

}  // namespace
}  // namespace drevix
