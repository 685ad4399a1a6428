// Black-box tests of DrevixTool release and check: the release folder and
// manifest made, signatures both ways with the real minisign, and every
// refusal with its exact message and exit status.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "programs/tool/tool_test_checks.h"
#include "digest/sha256.h"
#include "testing/test_util.h"
#include "testing/traced_run.h"

namespace drevix {
namespace {

using testing::RunResult;

// Macros set by the build give these paths. kMinisign and kBsdtar may be empty, and then the tests
// that need them are skipped rather than failed. The tests run the tool and minisign after a cd
// into the scratch folder, so a path relative to the build folder would not be found there.
const std::string kTool = DREVIX_TOOL_PATH;
const std::string kMinisign = MINISIGN_PATH;
const std::string kBsdtar = BSDTAR_PATH;

// A name with a space, a newline and a byte that is not UTF-8, so that quoting is tested wherever
// a path is printed. kOddShown is its form in messages, $'...' with the newline as \n and byte
// 0xff as octal \377. In a manifest the same name is written odd\040name\012\377, where the space
// is escaped too.
const std::string kOddName = "odd name\n\xff";
const std::string kOddShown = "$'odd name\\n\\377'";

std::string sha(const std::string& content) { return sha256Hex(sha256Of(content)); }

// The string is built from the whole range of bytes, so a NUL byte inside a bundle or an object
// does not end it. That matters to the tests that flip a byte and write the file back.
std::string text(const std::string& path) {
  testing::Bytes bytes = testing::readFile(path);
  return std::string(bytes.begin(), bytes.end());
}

// What a folder holds, made in the order given: a content, "->TARGET" for
// a link, "/" for a folder, or "|" for a FIFO. A content may start with a
// mode as "0755:".
using Tree = std::vector<std::pair<std::string, std::string>>;

// The result of mkdir is not looked at, so a root that is there already is accepted; the chmod
// after it fails if there is none. Parents must come before what they hold, since each mkdir makes
// one level. A failed ASSERT returns from this helper alone: the calling test is marked failed but
// runs on.
void makeTree(const std::string& root, const Tree& tree) {
  mkdir(root.c_str(), 0755);
  ASSERT_EQ(chmod(root.c_str(), 0755), 0);
  for (const auto& [path, what] : tree) {
    std::string full = root + "/" + path;
    if (what == "/") {
      ASSERT_EQ(mkdir(full.c_str(), 0755), 0) << path;
    } else if (what.rfind("->", 0) == 0) {
      ASSERT_EQ(symlink(what.substr(2).c_str(), full.c_str()), 0) << path;
    } else if (what == "|") {
      ASSERT_EQ(mkfifo(full.c_str(), 0644), 0);
    } else {
      // A colon at index 4 marks a mode: "0755:the app\n" gives mode 0755, read as octal from the
      // first four characters, and the 8 bytes from index 5 on. A plain content with a colon at
      // that index would be taken for a mode, so contents in a Tree must avoid it.
      bool moded = what.size() >= 5 && what[4] == ':';
      testing::writeFile(full, moded ? what.substr(5) : what);
      // Set outright so that the umask of the test run has no say: the tests compare the modes in
      // the manifest exactly.
      ASSERT_EQ(chmod(full.c_str(), moded ? static_cast<mode_t>(std::stoul(what.substr(0, 4), nullptr, 8)) : 0644), 0);
    }
  }
}

// Four files, one link and three folders; with the root that makes the "4 folders" and "9 paths"
// expected below. The contents are 8, 0, 4 and 5 bytes, 17 together, which the progress totals are
// built on. "bin-tool" is there for the sort order: '-' comes before '/', so it is listed between
// bin and bin/app. A change here changes expected texts, line numbers and counts in many tests.
const Tree kNewRelease = {
    {"bin", "/"},       {"bin/app", "0755:the app\n"}, {"bin/run", "->app"},        {"empty", ""}, {"share", "/"},
    {"share/doc", "/"}, {kOddName, "odd\n"},           {"bin-tool", "0700:tool\n"},
};

// Gives each test a scratch folder of its own holding two key pairs (k and other), the tree new
// and the patch file 1-2.patch. Tests call release() for the usual signed release with sequence 7,
// or tool() with their own arguments; both go through inDir(), as does minisign(), so relative
// names such as rel mean the scratch folder. Files are then read or changed from outside through
// dir_.file().
class ReleaseCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test goes on without its keys.
    if (kMinisign.empty()) GTEST_SKIP() << "minisign is not installed";
    // -W makes a key without a password, so signing with k.key or other.key asks for nothing. The
    // password test makes its own key, enc.key.
    RunResult made = minisign({"-G", "-W", "-p", "k.pub", "-s", "k.key"});
    ASSERT_EQ(made.status, 0) << made.err;
    made = minisign({"-G", "-W", "-p", "other.pub", "-s", "other.key"});
    ASSERT_EQ(made.status, 0) << made.err;
    makeTree(dir_.file("new"), kNewRelease);
    // Not a real patch, just 300 bytes of 'p': the tests here need its name, its size and its
    // digest, and the content is easy to write again in an expected value.
    testing::writeFile(dir_.file("1-2.patch"), std::string(300, 'p'));
  }

  // Runs in the scratch folder, so that the names printed are short.
  RunResult inDir(const std::string& program, const std::vector<std::string>& args,
                  const testing::RunOptions& options = {}) {
    // The shell gets the folder as $0 and the program with its arguments as "$@", so none of them
    // is parsed as shell text and odd characters pass through unchanged. exec puts the program in
    // the shell's place, which makes the status returned its own. If the cd fails, the program is
    // not run.
    std::vector<std::string> all = {"-c", "cd \"$0\" && exec \"$@\"", dir_.path(), program};
    all.insert(all.end(), args.begin(), args.end());
    return testing::runProgram("/bin/sh", all, options);
  }
  RunResult tool(const std::vector<std::string>& args, const testing::RunOptions& options = {}) {
    return inDir(kTool, args, options);
  }
  RunResult minisign(const std::vector<std::string>& args) { return inDir(kMinisign, args); }

  // `more` goes after the fixed options and before the operands, so it can hold options but no
  // further patch file. Repeating a fixed option such as --sign is a usage error. The sequence is
  // 7 every time, so a second call into the same folder is refused unless its manifests are gone;
  // tests that release again pass 8 or higher through tool(). The expiry in 9999 keeps check from
  // finding the release expired.
  RunResult release(const std::string& out, const std::vector<std::string>& more = {},
                    const testing::RunOptions& options = {}) {
    std::vector<std::string> args = {"release", "--product", "org.example.app",      "--name", "2.0",  "--seq",
                                     "7",       "--expires", "9999-01-01T00:00:00Z", "--sign", "k.key"};
    args.insert(args.end(), more.begin(), more.end());
    args.insert(args.end(), {out, "new", "1-2.patch"});
    return tool(args, options);
  }

  // Reads the id from the first line of the public key file, where it stands after "public key "
  // (11 characters) and runs to the newline. The keys are made anew for each test, so expected
  // messages have to look the id up.
  std::string keyId(const std::string& pub) {
    std::string content = text(dir_.file(pub));
    size_t start = content.find("public key ") + 11;
    return content.substr(start, content.find('\n') - start);
  }

  // googletest builds a new fixture object for each test, so no test sees another's folder or
  // keys.
  testing::TempDir dir_;
};

// Checks one release from every side: the tool's own report, both manifests, an object, the patch
// file, minisign's verdict and the tool's check. manifest2 is turned back into manifest by cutting
// out its bundle lines and changing one digit; that the two are then equal shows that they differ
// in nothing else.
TEST_F(ReleaseCommands, MakesASignedReleaseThatChecksAndMinisignVerifies) {
  RunResult made = release("rel");
  EXPECT_EQ(made.err, "");
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.out,
            "rel: release 2.0 of org.example.app, sequence 7, expires 9999-01-01T00:00:00Z; 4 files, 1 link, "
            "4 folders, 1 patch file; 4 objects added, 0 already there; signed with key " +
                keyId("k.pub") + "\n");
  // manifest2: the install bundle's two lines, its name the SHA-256 of its
  // file; the rest as in manifest.
  std::string second = text(dir_.file("rel/manifest2"));
  // The bundle line is cut by fixed offsets: "# bundle " is 9 characters, the SHA-256 in hex 64,
  // so the kind starts at 9 + 64 = 73 and " install " is 9 characters long.
  const size_t bundleLine = second.find("# bundle ");
  ASSERT_NE(bundleLine, std::string::npos);
  // The end of the first piece line after the bundle line. So small a bundle has one piece, and
  // the range up to here is both lines; a second piece line would stay in `second` and fail the
  // comparison with manifest.
  const size_t pieceEnd = second.find('\n', second.find("# piece ", bundleLine)) + 1;
  const std::string bundle = second.substr(bundleLine, pieceEnd - bundleLine);
  const std::string name = bundle.substr(9, 64);
  EXPECT_EQ(bundle.substr(73, 9), " install ");
  EXPECT_EQ(sha(text(dir_.file("rel/bundles/" + name))), name);
  second.erase(bundleLine, pieceEnd - bundleLine);
  // (None here: so small a content is not worth a compressed copy.)
  ASSERT_EQ(second.find("# compressed-index "), std::string::npos);
  // "#mtree\n" is 7 characters and "# drevix-release " 17, so the format digit is at index 24 and
  // the two lines end at 26. The assert comes first so that the digit is what gets overwritten,
  // should the header ever change.
  ASSERT_EQ(second.substr(0, 26), "#mtree\n# drevix-release 2\n");
  second[24] = '1';
  // manifest: what clients deployed before bundles read, byte for byte.
  const std::string manifest = text(dir_.file("rel/manifest"));
  EXPECT_EQ(manifest, second);
  EXPECT_EQ(manifest,
            "#mtree\n# drevix-release 1\n# product org.example.app\n# release 2.0\n# sequence 7\n"
            "# expires 9999-01-01T00:00:00Z\n"
            "# patch 1-2.patch 300 " +
                sha(std::string(300, 'p')) +
                "\n"
                ". type=dir mode=755\n"
                "./bin type=dir mode=755\n"
                "./bin-tool type=file mode=700 size=5 sha256digest=" +
                sha("tool\n") +
                "\n"
                "./bin/app type=file mode=755 size=8 sha256digest=" +
                sha("the app\n") +
                "\n"
                "./bin/run type=link link=app\n"
                "./empty type=file mode=644 size=0 sha256digest=" +
                sha("") +
                "\n"
                "./odd\\040name\\012\\377 type=file mode=644 size=4 sha256digest=" +
                sha("odd\n") +
                "\n"
                "./share type=dir mode=755\n"
                "./share/doc type=dir mode=755\n"
                "# end\n");
  // An object is filed under its content's SHA-256: the first two hex digits name the folder, the
  // other 62 the file.
  std::string hex = sha("the app\n");
  EXPECT_EQ(text(dir_.file("rel/objects/" + hex.substr(0, 2) + "/" + hex.substr(2))), "the app\n");
  EXPECT_EQ(text(dir_.file("rel/patches/1-2.patch")), std::string(300, 'p'));

  // Verified with minisign itself, so that a mistake the tool made alike in signing and in
  // checking would still show. The comment printed is covered by the signature too.
  for (const char* signedFile : {"rel/manifest", "rel/manifest2"}) {
    RunResult verified = minisign({"-V", "-p", "k.pub", "-m", signedFile});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_EQ(verified.out,
              "Signature and comment signature verified\n"
              "Trusted comment: drevix-release product=org.example.app release=2.0 sequence=7\n");
  }

  RunResult checked = tool({"check", "-k", "k.pub", "rel", "new"});
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out,
            "rel: release 2.0 of org.example.app, sequence 7, expires 9999-01-01T00:00:00Z, signed with key " +
                keyId("k.pub") + "; 1 patch file, no faults; new: 9 paths, no differences\n");
  // The release may be named by its manifest instead of its folder; "release" in the JSON then
  // repeats the argument as given. The 9 entries are the eight of kNewRelease and the root.
  checked = tool({"check", "--json", "-k", "k.pub", "rel/manifest"});
  EXPECT_EQ(checked.status, 0);
  EXPECT_EQ(checked.out,
            "{\"release\": \"rel/manifest\", \"product\": \"org.example.app\", \"name\": \"2.0\", "
            "\"sequence\": 7, \"expires\": \"9999-01-01T00:00:00Z\", \"keyId\": \"" +
                keyId("k.pub") + "\", \"entries\": 9, \"patchFaults\": []}\n");
}

// Makes the same tree in another order, which on many file systems changes the order a folder is
// read in, and expects equal manifests. The signatures can be equal only if nothing random and no
// time goes into them.
TEST_F(ReleaseCommands, SameFolderGivesTheSameBytesWhateverItsCreationOrder) {
  // Reversed, the folders come as share/doc, share, bin after the partition, which puts a child
  // before its parent; reversing those three again gives bin, share, share/doc. The 3 in that step
  // is the number of folders in kNewRelease and has to follow it.
  Tree reversed(kNewRelease.rbegin(), kNewRelease.rend());
  // Folders before what they hold, the rest reversed.
  std::stable_partition(reversed.begin(), reversed.end(), [](const auto& item) { return item.second == "/"; });
  std::reverse(reversed.begin(), reversed.begin() + 3);
  makeTree(dir_.file("again"), reversed);
  ASSERT_EQ(release("rel").status, 0);
  RunResult second = tool({"release", "--product", "org.example.app", "--name", "2.0", "--seq", "7", "--expires",
                           "9999-01-01T00:00:00Z", "--sign", "k.key", "rel2", "again", "1-2.patch"});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(text(dir_.file("rel/manifest")), text(dir_.file("rel2/manifest")));
  EXPECT_EQ(text(dir_.file("rel/manifest.minisig")), text(dir_.file("rel2/manifest.minisig")));
}

TEST_F(ReleaseCommands, MinisignSignatureWithTheDocumentedCommentChecks) {
  ASSERT_EQ(release("rel").status, 0);
  // Removed first, so that the signature checked can only be the one minisign makes next. The -t
  // text has to agree with the product, release and sequence in the manifest's header, or check
  // refuses the pair.
  ASSERT_EQ(unlink(dir_.file("rel/manifest.minisig").c_str()), 0);
  RunResult signedRun = minisign({"-S", "-W", "-s", "k.key", "-m", "rel/manifest", "-t",
                                  "drevix-release product=org.example.app release=2.0 sequence=7"});
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  RunResult checked = tool({"check", "-k", "k.pub", "rel"});
  EXPECT_EQ(checked.status, 0) << checked.err;
}

TEST_F(ReleaseCommands, SignsWithAPasswordFromAFile) {
  // minisign asks for a new password twice, hence the same line two times.
  RunResult made = inDir("/bin/sh", {"-c", "printf 'pw 1\\npw 1\\n' | \"$0\" -G -p enc.pub -s enc.key", kMinisign});
  ASSERT_EQ(made.status, 0) << made.err;
  testing::writeFile(dir_.file("wrong.txt"), "pw 2\n");
  // release() has given --sign k.key already, so this stops at the options with status 2, before
  // any password matters.
  RunResult refused = release("rel", {"--sign", "enc.key", "--password-file", "wrong.txt"});
  EXPECT_EQ(refused.status, 2);  // --sign given twice
  // Changed by index further down: 6 is the sequence, 8 the key, 9 the password option and 10 its
  // value. An argument put in before these shifts them all.
  std::vector<std::string> args = {"release", "--product",       "p",         "--name", "n",  "--seq", "1", "--sign",
                                   "enc.key", "--password-file", "wrong.txt", "rel",    "new"};
  refused = tool(args);
  EXPECT_EQ(refused.err, "DrevixTool: enc.key is refused: wrong password for the secret key\n");
  EXPECT_EQ(refused.status, 3);
  // The password is tried before the release folder is made, so a wrong one leaves nothing behind.
  EXPECT_FALSE(testing::fileExists(dir_.file("rel")));
  // Without --password-file and with no terminal to ask on (a session of
  // its own has none), the password is not looked for anywhere else.
  std::vector<std::string> prompted = {"-w", kTool};
  // The first nine arguments end with enc.key, which leaves out the password option and its value.
  // setsid -w waits for the tool and hands on its exit status.
  prompted.insert(prompted.end(), args.begin(), args.begin() + 9);
  prompted.insert(prompted.end(), {"rel", "new"});
  refused = inDir("/usr/bin/setsid", prompted);
  EXPECT_EQ(refused.err, "DrevixTool: no terminal to ask for the password on; give --password-file FILE\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_FALSE(testing::fileExists(dir_.file("rel")));
  testing::writeFile(dir_.file("pw.txt"), "pw 1\n");
  args[10] = "pw.txt";
  RunResult made2 = tool(args);
  EXPECT_EQ(made2.status, 0) << made2.err;
  RunResult verified = minisign({"-V", "-p", "enc.pub", "-m", "rel/manifest"});
  EXPECT_EQ(verified.status, 0) << verified.err;

  // "-" is standard input; a file of that name is "./-".
  testing::writeFile(dir_.file("-"), "pw 2\n");
  testing::RunOptions typed;
  // Only the first line is the password; what follows it must not become part of it.
  typed.stdinText = "pw 1\nmore that stays\n";
  // rel holds sequence 1 by now, so each further release into it needs a higher number to get as
  // far as the result tested.
  args[6] = "2";
  args[10] = "-";
  made2 = tool(args, typed);
  EXPECT_EQ(made2.err, "");
  EXPECT_EQ(made2.status, 0);
  verified = minisign({"-V", "-p", "enc.pub", "-m", "rel/manifest"});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_NE(verified.out.find("sequence=2\n"), std::string::npos) << verified.out;
  args[6] = "3";
  // Also tries the form with '=': option and value are one argument now, so the separate value at
  // index 10 is taken out.
  args[9] = "--password-file=./-";
  args.erase(args.begin() + 10);
  refused = tool(args, typed);
  EXPECT_EQ(refused.err, "DrevixTool: enc.key is refused: wrong password for the secret key\n");
  EXPECT_EQ(refused.status, 3);
}

// Goes through three outcomes of check that are not a refusal of the signature: 4 for an expired
// release, 5 for faults in patch files or bundles, 6 for a folder that differs. Each fault is put
// right again before the next step, so that each expected output holds one kind of trouble.
TEST_F(ReleaseCommands, ExpiredPatchFaultsAndFolderDifferencesHaveTheirStatuses) {
  // -q drops the summary but not the warning, which goes to standard error; the release is made
  // all the same, with status 0.
  RunResult made = tool({"release", "-q", "--product", "p", "--name", "1", "--seq", "1", "--expires",
                         "2000-01-01T00:00:00Z", "--sign", "k.key", "old", "new"});
  EXPECT_EQ(made.err, "DrevixTool: warning: the release expired at 2000-01-01T00:00:00Z already; check refuses it\n");
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(made.status, 0);
  RunResult checked = tool({"check", "-k", "k.pub", "old"});
  EXPECT_EQ(checked.err, "DrevixTool: old/manifest expired at 2000-01-01T00:00:00Z (release 1, sequence 1)\n");
  EXPECT_EQ(checked.out, "");
  EXPECT_EQ(checked.status, 4);

  ASSERT_EQ(release("rel").status, 0);
  std::string patch = text(dir_.file("rel/patches/1-2.patch"));
  testing::writeFile(dir_.file("rel/patches/1-2.patch"), patch.substr(0, 100));
  checked = tool({"check", "-k", "k.pub", "rel"});
  EXPECT_EQ(checked.status, 5);
  EXPECT_EQ(checked.out,
            "patches/1-2.patch: 100 bytes, not 300\nrel: release 2.0 of org.example.app, sequence 7, "
            "expires 9999-01-01T00:00:00Z, signed with key " +
                keyId("k.pub") + "; 1 patch file, 1 fault\n");
  // 'p' becomes 'q' and the size stays 300, so only the digest can tell. The same XOR a few lines
  // on puts the byte back.
  patch[7] ^= 1;
  testing::writeFile(dir_.file("rel/patches/1-2.patch"), patch);
  checked = tool({"check", "-k", "k.pub", "rel"});
  EXPECT_EQ(checked.status, 5);
  EXPECT_EQ(checked.out.substr(0, checked.out.find('\n')), "patches/1-2.patch: another SHA-256 (" + sha(patch) + ")");
  patch[7] ^= 1;
  testing::writeFile(dir_.file("rel/patches/1-2.patch"), patch);

  // A bundle with a byte flipped, then missing.
  const std::string manifest = text(dir_.file("rel/manifest2"));
  const std::string bundle = "bundles/" + manifest.substr(manifest.find("# bundle ") + 9, 64);
  std::string bytes = text(dir_.file("rel/" + bundle));
  // A flip in the middle leaves the size as it was. The bundle is a single piece, so the fault is
  // told for piece 1, from byte 0 to the bundle's whole size.
  bytes[bytes.size() / 2] ^= 1;
  testing::writeFile(dir_.file("rel/" + bundle), bytes);
  checked = tool({"check", "-k", "k.pub", "rel"});
  EXPECT_EQ(checked.status, 5);
  EXPECT_EQ(checked.out.substr(0, checked.out.find('\n')),
            bundle + ": piece 1 (bytes 0 to " + std::to_string(bytes.size()) +
                ") does not have the SHA-256 the manifest gives it");
  ASSERT_EQ(unlink(dir_.file("rel/" + bundle).c_str()), 0);
  checked = tool({"check", "-k", "k.pub", "rel"});
  EXPECT_EQ(checked.status, 5);
  EXPECT_EQ(checked.out.substr(0, checked.out.find('\n')), bundle + ": missing");
  // Put back whole: the summary after the folder check below has to say "no faults".
  bytes[bytes.size() / 2] ^= 1;
  testing::writeFile(dir_.file("rel/" + bundle), bytes);

  // Differs from new in seven paths, a different way in nearly each: content, mode, link target,
  // type, one extra and two missing. empty/x gets no line of its own, since its folder empty is
  // already told as the wrong type. The lines come in byte order of the paths, so bin-tool stands
  // before bin/app.
  makeTree(dir_.file("installed"), {{"bin", "/"},
                                    {"bin/app", "0644:the app\n"},
                                    {"bin/run", "->app2"},
                                    {"bin-tool", "0700:tool!\n"},
                                    {"empty", "/"},
                                    {"empty/x", "x"},
                                    {"extra", "->x"},
                                    {"share", "/"}});
  checked = tool({"check", "-k", "k.pub", "rel", "installed"});
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(checked.status, 6);
  EXPECT_EQ(checked.out,
            "bin-tool: content: 6 bytes, not 5\n"
            "bin/app: mode: 0644, not 0755\n"
            "bin/run: link target: app2, not app\n"
            "empty: type: a folder, not a file\n"
            "extra: extra\n" +
                kOddShown +
                ": missing\n"
                "share/doc: missing\n"
                "rel: release 2.0 of org.example.app, sequence 7, expires 9999-01-01T00:00:00Z, signed with "
                "key " +
                keyId("k.pub") + "; 1 patch file, no faults; installed: 9 paths, 7 differences\n");
}

// Each case changes the signed release, then check must refuse it with
// status 3 and exactly this message.
struct CheckRefusal {
  // Shown when a case fails, and also compared in the loop: the case named "other key" is the one
  // checked with other.pub, so that name cannot be changed here alone.
  const char* name;
  std::function<void(const std::string& dir)> spoil;
  // Empty for "other key", whose message the loop puts together from the two key ids.
  std::string message;
};

// Replaces the first match only. A text that is not found fails the test, so a case cannot pass by
// changing nothing after the manifest's wording has moved on.
void replaceInFile(const std::string& path, const std::string& from, const std::string& to) {
  std::string content = text(path);
  size_t at = content.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  content.replace(at, from.size(), to);
  testing::writeFile(path, content);
}

TEST_F(ReleaseCommands, DamagedOrHostileReleasesAreRefused) {
  ASSERT_EQ(release("rel").status, 0);
  // Signed with the changed manifests below. It must agree with their header, or check would
  // refuse them for the comment and not for the fault the case is about.
  const std::string comment = "drevix-release product=org.example.app release=2.0 sequence=7";
  // A manifest changed and signed again by the right key: only the reader
  // stands between it and the client.
  auto resigned = [this, comment](const std::string& from, const std::string& to) {
    // The inner function copies `from` and `to`: it runs in the loop, long after the temporaries
    // these refer to are gone. The change is made before the signing, so that the signature fits
    // the changed manifest.
    return [this, comment, from, to](const std::string& dir) {
      replaceInFile(dir + "/manifest", from, to);
      RunResult signedRun = minisign({"-S", "-W", "-s", "k.key", "-m", "rel/manifest", "-t", comment});
      ASSERT_EQ(signedRun.status, 0) << signedRun.err;
    };
  };
  // The whole line, newline included, so that writing it twice gives one path listed twice and
  // nothing else.
  std::string appLine = "./bin/app type=file mode=755 size=8 sha256digest=" + sha("the app\n") + "\n";
  // Line numbers count from the top of the manifest: seven header lines, then . at 8, ./bin at 9,
  // ./bin-tool at 10, ./bin/app at 11 and ./bin/run at 12. A second ./bin/app is therefore told at
  // 12, and a path put in before ./empty at 13. The largest size allowed is 2^63 - 1. In the
  // signature file "\nRU" finds the start of the second line, as base64 of the algorithm letters
  // ED begins with RU; '*' is not a base64 character.
  const CheckRefusal cases[] = {
      {"tampered byte", [](const std::string& dir) { replaceInFile(dir + "/manifest", "size=8", "size=9"); },
       "rel/manifest is refused: the signature does not verify: the manifest is not the one signed"},
      {"other key", [](const std::string&) {}, ""},
      {"dot dot", resigned("./bin/app ", "./bin/../app "),
       "rel/manifest is refused: manifest line 11: a '..' in the path"},
      {"absolute", resigned("./bin/app ", "/bin/app "), "rel/manifest is refused: manifest line 11: an absolute path"},
      {"listed twice", resigned(appLine, appLine + appLine),
       "rel/manifest is refused: manifest line 12: a path listed twice"},
      {"under a link", resigned("./empty ", "./bin/run/x type=dir mode=755\n./empty "),
       "rel/manifest is refused: manifest line 13: a path under a symbolic link"},
      {"size too large", resigned("size=8", "size=99999999999999999999"),
       "rel/manifest is refused: manifest line 11: a size that is not a number up to 9223372036854775807"},
      {"comment mismatch",
       [this](const std::string&) {
         // The signature is good for both the manifest and this comment; only the sequence in the
         // comment, 8, is not the manifest's 7.
         RunResult signedRun = minisign({"-S", "-W", "-s", "k.key", "-m", "rel/manifest", "-t",
                                         "drevix-release product=org.example.app release=2.0 sequence=8"});
         ASSERT_EQ(signedRun.status, 0);
       },
       "rel/manifest is refused: the signed comment drevix-release product=org.example.app release=2.0 sequence=8 "
       "does not match the manifest's header (" +
           comment + ")"},
      {"bad base64", [](const std::string& dir) { replaceInFile(dir + "/manifest.minisig", "\nRU", "\nR*"); },
       "rel/manifest is refused: signature: not a minisign signature (bad base64 or length in its second line)"},
      {"legacy",
       [this](const std::string&) {
         // -l makes the older kind of signature, over the file itself instead of its hash.
         // minisign still makes it, but check takes only the hashed kind.
         ASSERT_EQ(minisign({"-S", "-l", "-W", "-s", "k.key", "-m", "rel/manifest"}).status, 0);
       },
       "rel/manifest is refused: signature: a signature of the legacy Ed algorithm, not ED (minisign -S makes ED)"},
  };
  for (const CheckRefusal& c : cases) {
    SCOPED_TRACE(c.name);
    // Kept before the case spoils them and written back at the end of the round, so that each case
    // starts from the good release and their order does not matter.
    std::string manifest = text(dir_.file("rel/manifest"));
    std::string signature = text(dir_.file("rel/manifest.minisig"));
    c.spoil(dir_.file("rel"));
    std::string key = std::string(c.name) == "other key" ? "other.pub" : "k.pub";
    std::string message = c.message.empty() ? "rel/manifest is refused: signed by key " + keyId("k.pub") +
                                                  ", not by the key given (" + keyId("other.pub") + ")"
                                            : c.message;
    RunResult checked = tool({"check", "-k", key, "rel", "new"});
    EXPECT_EQ(checked.err, "DrevixTool: " + message + "\n");
    // Nothing is printed for new either: a refused manifest is not compared with a folder.
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.status, 3);
    testing::writeFile(dir_.file("rel/manifest"), manifest);
    testing::writeFile(dir_.file("rel/manifest.minisig"), signature);
  }
}

// The whole release folder, file by file, to see that nothing changed.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> files;
  RunResult listed = testing::runProgram("/usr/bin/find", {root, "-type", "f"});
  for (size_t at = 0; at < listed.out.size();) {
    size_t end = listed.out.find('\n', at);
    std::string path = listed.out.substr(at, end - at);
    files[path] = text(path);
    at = end + 1;
  }
  return files;
}

TEST_F(ReleaseCommands, ReleaseRefusesAndWritesNothing) {
  ASSERT_EQ(release("rel").status, 0);
  std::map<std::string, std::string> before = snapshot(dir_.file("rel"));
  // Gives the release something new to store: had the refused run written an object for it, the
  // snapshots compared below would differ.
  testing::writeFile(dir_.file("new/added"), "added\n");
  RunResult refused = release("rel");
  EXPECT_EQ(refused.err,
            "DrevixTool: rel/manifest has sequence number 7; a release replaces it only with a higher one, "
            "not 7; nothing was written\n");
  EXPECT_EQ(refused.status, 1);
  // Sequence 8 would be accepted, which leaves the product as the only reason to refuse.
  refused = tool({"release", "--product", "other", "--name", "2.0", "--seq", "8", "rel", "new"});
  EXPECT_EQ(refused.err,
            "DrevixTool: rel/manifest is a release of org.example.app, not of other; nothing was written\n");
  EXPECT_EQ(refused.status, 1);
  // What NEWDIR may not hold, each refused before anything is written.
  // Folders are read a name at a time, so the first path no manifest can
  // hold is the one told, however deep the folders go below it.
  const std::string name(200, 'd');
  // Works out the path the message has to name. "new/" is 4 characters and not part of a manifest
  // path, so size() - 4 is what is held to the limit of 4095. "deep" is 4 bytes and each name adds
  // 201: twenty give 4024, which still fits, and the twenty-first 4225, which is where the loop
  // ends. The folders made below go 40 deep, well beyond that.
  std::string tooLong = "new/deep";
  while (tooLong.size() - 4 <= 4095) tooLong += "/" + name;
  const struct {
    const char* what;
    std::function<void()> make;
    std::string removed;  // below new/, after the run
    std::string said;     // after "DrevixTool: "
  } strays[] = {
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(dir_.file("new/fifo").c_str(), 0644), 0); }, "fifo",
       "new/fifo is neither a folder, a file nor a symbolic link, which is all a release holds; nothing was written"},
      {"the update's marker",
       [&] {
         testing::writeFile(dir_.file("new/.drevix-release"),
                            "drevix-release 1\nproduct org.example.app\nsequence 8\n");
       },
       ".drevix-release",
       "new/.drevix-release is the name DrevixUpdate keeps for its marker of an installed folder, which no release "
       "holds; nothing was written"},
      {"a path too long for a manifest",
       [&] { ASSERT_NE(testing::makeDeepFolders(dir_.file("new/deep"), name, 40), ""); }, "deep",
       tooLong + " has a path longer than 4095 bytes, more than a release holds; nothing was written"},
  };
  for (const auto& stray : strays) {
    SCOPED_TRACE(stray.what);
    stray.make();
    refused = tool({"release", "--product", "org.example.app", "--name", "2.0", "--seq", "8", "rel", "new"});
    EXPECT_EQ(refused.err, "DrevixTool: " + stray.said + "\n");
    EXPECT_EQ(refused.status, 1);
    // Taken away before the next round, which must be refused for its own stray and not for this
    // one.
    testing::removeTree(dir_.file("new/" + stray.removed));
  }
  EXPECT_EQ(snapshot(dir_.file("rel")), before);

  // Leaves 16 lines, which is the line the message tells. The snapshot is taken again after this
  // change, since it is the damaged folder that must stay as it is. A damaged manifest gives
  // status 3, where the refusals above gave 1.
  replaceInFile(dir_.file("rel/manifest"), "# end\n", "");
  before = snapshot(dir_.file("rel"));
  refused = tool({"release", "--product", "org.example.app", "--name", "2.0", "--seq", "8", "rel", "new"});
  EXPECT_EQ(refused.err,
            "DrevixTool: rel/manifest is damaged: line 16: the manifest ends before its # end line "
            "(truncated); nothing was written\n");
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(snapshot(dir_.file("rel")), before);
}

// An object already in OUTDIR is taken only when it holds the content its
// name gives: a damaged one of the right size is refused, not counted.
TEST_F(ReleaseCommands, DamagedObjectInOutdirIsRefused) {
  ASSERT_EQ(release("rel").status, 0);
  std::string object;
  // Any object will do, whichever the walk ends with, but not the empty one: a byte has to be
  // there to flip. The path is made relative to the scratch folder because the tool prints it that
  // way.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("rel/objects"))) {
    if (entry.is_regular_file() && entry.file_size() > 0) {
      object = entry.path().lexically_relative(dir_.path()).string();
    }
  }
  ASSERT_FALSE(object.empty());
  testing::Bytes bytes = testing::readFile(dir_.file(object));
  bytes[0] ^= 1;
  testing::writeFile(dir_.file(object), bytes);
  // The higher sequence gets this run past the manifest's check and on to the objects.
  RunResult refused = tool({"release", "--product", "org.example.app", "--name", "2.1", "--seq", "8", "rel", "new"});
  EXPECT_EQ(refused.err, "DrevixTool: " + object + " is there but is not that content; objects are never changed\n");
  EXPECT_EQ(refused.status, 1);
  // The damaged object is left as found: the tool neither repairs nor replaces it.
  EXPECT_EQ(testing::readFile(dir_.file(object)), bytes);
}

// Of the five files only "added" has a new content, so one object is added and four are present.
// No --expires and no --sign are given, which the JSON shows as null.
TEST_F(ReleaseCommands, LaterReleaseAddsOnlyNewObjectsAndReplacesTheManifest) {
  ASSERT_EQ(release("rel").status, 0);
  testing::writeFile(dir_.file("new/added"), "added\n");
  RunResult made =
      tool({"release", "--json", "--product", "org.example.app", "--name", "2.1", "--seq", "8", "rel", "new"});
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(made.out,
            "{\"release\": \"rel\", \"product\": \"org.example.app\", \"name\": \"2.1\", \"sequence\": 8, "
            "\"expires\": null, \"files\": 5, \"links\": 1, \"folders\": 4, \"patches\": 0, "
            "\"objectsAdded\": 1, \"objectsPresent\": 4, \"keyId\": null}\n");
  EXPECT_EQ(made.err, "DrevixTool: warning: the release is not signed; clients will refuse it\n");
  // The signatures of sequence 7 are removed along with the manifests they belonged to; left in
  // place, they would stand beside manifests they do not match.
  EXPECT_FALSE(testing::fileExists(dir_.file("rel/manifest.minisig")));
  EXPECT_FALSE(testing::fileExists(dir_.file("rel/manifest2.minisig")));
  EXPECT_NE(text(dir_.file("rel/manifest2")).find("\n# sequence 8\n"), std::string::npos);
  RunResult checked = tool({"check", "-k", "k.pub", "rel"});
  EXPECT_EQ(checked.err, "DrevixTool: cannot read the signature rel/manifest.minisig: No such file or directory\n");
  EXPECT_EQ(checked.status, 1);
}

// A release stopped between its two manifests left manifest2 ahead of
// manifest: the next one is held to manifest2's sequence number too.
TEST_F(ReleaseCommands, AManifest2AheadOfManifestIsNotReplacedByALowerRelease) {
  ASSERT_EQ(release("rel").status, 0);
  const std::string manifest = text(dir_.file("rel/manifest"));
  const std::string signature = text(dir_.file("rel/manifest.minisig"));
  // Ends with --seq, so the number each run puts first completes it.
  const std::vector<std::string> args = {"release", "-q", "--product", "org.example.app", "--name", "2.1", "--seq"};
  std::vector<std::string> nine = args;
  nine.insert(nine.end(), {"9", "--sign", "k.key", "rel", "new"});
  ASSERT_EQ(tool(nine).status, 0);
  // Puts the files of sequence 7 back over those of 9, which gives the state of a release that
  // stopped halfway: manifest at 7 and manifest2 at 9. Sequence 8 is then higher than the one and
  // lower than the other, and has to be refused because of manifest2.
  testing::writeFile(dir_.file("rel/manifest"), manifest);
  testing::writeFile(dir_.file("rel/manifest.minisig"), signature);
  std::map<std::string, std::string> before = snapshot(dir_.file("rel"));
  std::vector<std::string> eight = args;
  eight.insert(eight.end(), {"8", "--sign", "k.key", "rel", "new"});
  RunResult refused = tool(eight);
  EXPECT_EQ(refused.err,
            "DrevixTool: rel/manifest2 has sequence number 9; a release replaces it only with a higher one, not 8; "
            "nothing was written\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(snapshot(dir_.file("rel")), before);
}

// Each wrong command line ends with status 2 and its message on the first line of standard error;
// the comparison stops there, so what follows that line is left open. The limits show in the
// cases: a sequence runs from 1 to 2^64 - 1, and month 13 is no time.
TEST_F(ReleaseCommands, UsageErrors) {
  const struct {
    std::vector<std::string> args;
    std::string first;
  } cases[] = {
      {{"release", "--name", "n", "--seq", "1", "rel", "new"}, "release needs --product"},
      {{"release", "--product", "p", "--name", "n", "--seq", "0", "rel", "new"},
       "--seq needs a number from 1 to 18446744073709551615, not '0'"},
      {{"release", "--product", "p", "--name", "n", "--seq", "1", "--expires", "2024-13-01T00:00:00Z", "rel", "new"},
       "--expires needs a time as YYYY-MM-DDTHH:MM:SSZ (UTC) or a number of days, not '2024-13-01T00:00:00Z'"},
      {{"release", "--product", "p", "--name", "n", "--seq", "1", "--password-file", "pw", "rel", "new"},
       "--password-file needs --sign"},
      {{"release", "--product", "p", "--name", "n", "--seq", "1", "rel", "1-2.patch"}, "1-2.patch is not a folder"},
      {{"check", "rel"}, "check needs -k PUBKEY"},
      {{"check", "-k"}, "-k needs a value"},
  };
  for (const auto& c : cases) {
    RunResult run = tool(c.args);
    EXPECT_EQ(run.status, 2) << c.first;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), "DrevixTool: " + c.first);
  }
}

TEST_F(ReleaseCommands, AReleaseWithoutSignatureWarnsAndIsMade) {
  const std::string warning = "DrevixTool: warning: the release is not signed; clients will refuse it\n";
  const struct {
    std::vector<std::string> options;
    bool sign;
    std::string out;  // its start
    std::string err;
  } cases[] = {
      {{}, false, "rel1: release 2.0 of p, sequence 1", warning},
      {{"-q"}, false, "", warning},
      {{"--json"}, false, "{\"release\": \"rel3\"", warning},
      {{}, true, "rel4: release 2.0 of p, sequence 1", ""},
  };
  // Each case gets a folder of its own, so sequence 1 meets no earlier release. The names rel1,
  // rel3 and rel4 in the expected texts follow from the place of the case in the table.
  int n = 0;
  for (const auto& c : cases) {
    std::string out = "rel" + std::to_string(++n);
    std::vector<std::string> args = {"release", "--product", "p", "--name", "2.0", "--seq", "1"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    if (c.sign) args.insert(args.end(), {"--sign", "k.key"});
    args.insert(args.end(), {out, "new"});
    RunResult made = tool(args);
    EXPECT_EQ(made.err, c.err) << out;
    // rfind with position 0 asks whether the output starts with this text. An empty start fits any
    // output, so the next line also asks that both are empty or neither is.
    EXPECT_EQ(made.out.rfind(c.out, 0), 0u) << made.out;
    EXPECT_EQ(made.out.empty(), c.out.empty()) << made.out;
    EXPECT_EQ(made.status, 0);
    EXPECT_TRUE(testing::fileExists(dir_.file(out + "/manifest")));
  }
}

// Each failure has two numbers: the exit status and the finer code in the JSON, such as 4 and 23
// for an expired release. Several codes share a status: 9 and 11 both come with status 1, 13 and
// 14 both with 3.
TEST_F(ReleaseCommands, JsonRunsThatFailStillPrintOneDocument) {
  ASSERT_EQ(release("rel").status, 0);
  ASSERT_EQ(tool({"release", "-q", "--product", "p", "--name", "1", "--seq", "1", "--expires", "2000-01-01T00:00:00Z",
                  "--sign", "k.key", "old", "new"})
                .status,
            0);
  makeTree(dir_.file("bad"), {});
  // Only the first line of a manifest and no signature beside it, for the cases that need a
  // damaged release.
  testing::writeFile(dir_.file("bad/manifest"), "#mtree\n");
  const struct {
    std::vector<std::string> args;
    int status;
    int code;
    std::string name;
  } cases[] = {
      {{"check", "--json", "-k", "k.pub", "old"}, 4, 23, "release expired"},
      {{"check", "--json", "-k", "other.pub", "rel"}, 3, 14, "not authentic"},
      {{"check", "--json", "-k", "k.pub", "bad"}, 1, 11, "invalid argument"},
      {{"release", "--json", "--product", "org.example.app", "--name", "2.0", "--seq", "7", "rel", "new"}, 1, 9,
       "refused"},
      {{"release", "--json", "--product", "p", "--name", "2.0", "--seq", "7", "bad", "new"}, 3, 13, "release damaged"},
      {{"release", "--json", "--product", "p", "--name", "2.0", "rel", "new"}, 2, 11, "invalid argument"},
      {{"prune", "--json", "bad"}, 3, 13, "release damaged"},
      {{"prune", "--json", "-k", "other.pub", "rel"}, 3, 14, "not authentic"},
  };
  for (const auto& c : cases) {
    RunResult run = tool(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[0] << " " << run.err;
    testing::expectJsonFailure(run, c.code, c.name);
  }
}

// What a release folder holds that its manifest does not name goes, only
// with --yes; what it names stays, and so does what changed since it was
// written, which a release under way may have put there.
// Without bundles both manifests are still written: manifest is the same
// as with them, and manifest2 is it in format 2, with no bundle line and
// no bundles/ beside it.
TEST_F(ReleaseCommands, NoBundlesStillWritesBothManifests) {
  ASSERT_EQ(release("rel").status, 0);
  RunResult made = release("plain", {"--no-bundles"});
  EXPECT_EQ(made.status, 0) << made.err;
  const std::string manifest = text(dir_.file("plain/manifest"));
  EXPECT_EQ(manifest, text(dir_.file("rel/manifest")));
  std::string second = text(dir_.file("plain/manifest2"));
  EXPECT_EQ(second.find("\n# bundle "), std::string::npos);
  ASSERT_EQ(second.substr(0, 26), "#mtree\n# drevix-release 2\n");
  // With the format digit changed the texts must be equal as they are: unlike with a bundle, there
  // are no lines to cut out first.
  second[24] = '1';
  EXPECT_EQ(second, manifest);
  EXPECT_FALSE(std::filesystem::exists(dir_.file("plain/bundles")));
  for (const char* signedFile : {"plain/manifest", "plain/manifest2"}) {
    EXPECT_EQ(minisign({"-V", "-q", "-p", "k.pub", "-m", signedFile}).status, 0) << signedFile;
  }
  RunResult checked = tool({"check", "-q", "-k", "k.pub", "plain", "new"});
  EXPECT_EQ(checked.status, 0) << checked.err;
  // plain already holds sequence 7, which alone would give status 1. Status 2 shows that the clash
  // of the options is found first.
  made = release("plain", {"--no-bundles", "--from", "new"});
  EXPECT_EQ(made.status, 2);
  EXPECT_EQ(made.err.substr(0, made.err.find('\n')),
            "DrevixTool: --from makes a bundle, which --no-bundles leaves out");
}

// Both manifests of a folder are checked, each with its signature, and
// must describe one release; a folder with manifest only, as made before
// manifest2, checks as before.
TEST_F(ReleaseCommands, CheckRefusesManifestsThatDisagree) {
  ASSERT_EQ(release("rel").status, 0);
  const std::string comment = "drevix-release product=org.example.app release=2.0 sequence=7";
  // Signs a changed manifest again, so that check gets past the signature and on to comparing the
  // two. One comment serves both files, since both name the same product, release and sequence.
  // The key is a parameter for the case where manifest2 is signed by another one.
  auto resign = [this, comment](const std::string& file, const std::string& key) {
    ASSERT_EQ(unlink(dir_.file(file + ".minisig").c_str()), 0);
    RunResult signedRun = minisign({"-S", "-W", "-s", key, "-m", file, "-t", comment});
    ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  };
  const std::string disagree =
      "rel/manifest2 is refused: manifest2 describes another release than manifest does (its fields, patch files "
      "or entries differ)";
  const struct {
    const char* name;
    std::function<void()> spoil;
    std::string message;
    int status;
  } cases[] = {
      {"an entry differs",
       [&] {
         replaceInFile(dir_.file("rel/manifest2"), "./empty type=file mode=644", "./empty type=file mode=600");
         resign("rel/manifest2", "k.key");
       },
       disagree, 3},
      {"a patch file differs",
       [&] {
         replaceInFile(dir_.file("rel/manifest2"), "# patch 1-2.patch 300 ", "# patch 1-2.patch 301 ");
         resign("rel/manifest2", "k.key");
       },
       disagree, 3},
      {"an entry more in manifest",
       [&] {
         // Puts a folder shara before share, where it belongs in the order of paths; the rest of
         // the old share line, its mode, still follows the replaced text. The match cannot be
         // ./share/doc, as a space has to come after "share".
         replaceInFile(dir_.file("rel/manifest"), "./share type=dir", "./shara type=dir mode=755\n./share type=dir");
         resign("rel/manifest", "k.key");
       },
       disagree, 3},
      {"manifest in format 2",
       [&] {
         // Both files are now the same and validly signed, so they do not disagree. It is refused
         // all the same, because clients that know only format 1 read manifest.
         testing::writeFile(dir_.file("rel/manifest"), text(dir_.file("rel/manifest2")));
         resign("rel/manifest", "k.key");
       },
       "rel/manifest2 is refused: manifest is not in format 1, the one clients before bundles read", 3},
      {"manifest2 signed by another key", [&] { resign("rel/manifest2", "other.key"); },
       "rel/manifest2 is refused: signed by key " + keyId("other.pub") + ", not by the key given (" + keyId("k.pub") +
           ")",
       3},
      {"manifest2 without its signature", [&] { ASSERT_EQ(unlink(dir_.file("rel/manifest2.minisig").c_str()), 0); },
       "cannot read the signature rel/manifest2.minisig: No such file or directory", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> kept;
    // All four files are kept, signatures too, because a case may rewrite or delete any of them;
    // writing them back at the end of the round makes the cases independent.
    for (const char* file : {"manifest", "manifest.minisig", "manifest2", "manifest2.minisig"}) {
      kept[file] = text(dir_.file(std::string("rel/") + file));
    }
    c.spoil();
    RunResult checked = tool({"check", "-k", "k.pub", "rel", "new"});
    EXPECT_EQ(checked.err, "DrevixTool: " + c.message + "\n");
    EXPECT_EQ(checked.out, "");
    EXPECT_EQ(checked.status, c.status);
    // Naming the manifest file does not get round manifest2: the folder's other manifest is still
    // checked and gives the same message.
    checked = tool({"check", "-k", "k.pub", "rel/manifest"});
    EXPECT_EQ(checked.err, "DrevixTool: " + c.message + "\n") << "named by its manifest";
    for (const auto& [file, content] : kept) testing::writeFile(dir_.file("rel/" + file), content);
  }
  // Both files go: manifest2 without its signature is an error, as the last case showed, while
  // neither of them is a folder in the older form.
  ASSERT_EQ(unlink(dir_.file("rel/manifest2").c_str()), 0);
  ASSERT_EQ(unlink(dir_.file("rel/manifest2.minisig").c_str()), 0);
  RunResult checked = tool({"check", "-k", "k.pub", "rel", "new"});
  EXPECT_EQ(checked.err, "");
  EXPECT_EQ(checked.status, 0);
}

TEST_F(ReleaseCommands, PruneRemovesWhatTheManifestDoesNotNameOnlyWithYes) {
  ASSERT_EQ(release("rel").status, 0);
  // The first release's bundle, which the next one does not list.
  const std::string first = text(dir_.file("rel/manifest2"));
  const std::string oldBundle = "bundles/" + first.substr(first.find("# bundle ") + 9, 64);
  const uint64_t oldBundleSize = std::filesystem::file_size(dir_.file("rel/" + oldBundle));
  // Keeps the size in the plain "N B" form that the expected lines below are built with.
  ASSERT_LT(oldBundleSize, 1000u);
  // Leaves the object of "the app\n" unnamed by the next manifest. That release gets no patch file
  // either, so 1-2.patch becomes a stray as well.
  testing::writeFile(dir_.file("new/bin/app"), "the app 2\n");
  ASSERT_EQ(tool({"release", "-q", "--product", "org.example.app", "--name", "2.1", "--seq", "8", "--sign", "k.key",
                  "rel", "new"})
                .status,
            0);
  // Left by a killed run, or by hand: files in the release's folders, a
  // link, a folder; and a patch file that came after the manifest.
  ASSERT_EQ(mkdir(dir_.file("rel/objects/00").c_str(), 0755), 0);
  testing::writeFile(dir_.file("rel/objects/00/.part1"), "abc");
  ASSERT_EQ(symlink("../manifest", dir_.file("rel/patches/link").c_str()), 0);
  ASSERT_EQ(mkdir(dir_.file("rel/objects/zz").c_str(), 0755), 0);
  testing::writeFile(dir_.file("rel/objects/zz/x"), "x");
  testing::writeFile(dir_.file("rel/patches/2-3.patch"), "next");
  // Times a second apart at least, as a file system with coarse times has them.
  timespec past[2] = {{std::time(nullptr) - 3600, 0}, {std::time(nullptr) - 3600, 0}};
  timespec future[2] = {{std::time(nullptr) + 3600, 0}, {std::time(nullptr) + 3600, 0}};
  // Order matters here: every regular file is first set an hour back, manifest included, then
  // manifest to the present and 2-3.patch an hour ahead. That leaves 2-3.patch as the one file
  // newer than the manifest. The link is passed over because is_regular_file and utimensat both
  // follow it, to manifest.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.file("rel"))) {
    if (entry.is_regular_file() && !entry.is_symlink()) {
      ASSERT_EQ(utimensat(AT_FDCWD, entry.path().c_str(), past, 0), 0);
    }
  }
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.file("rel/manifest").c_str(), nullptr, 0), 0);
  ASSERT_EQ(utimensat(AT_FDCWD, dir_.file("rel/patches/2-3.patch").c_str(), future, 0), 0);
  std::string oldApp = "objects/" + sha("the app\n").substr(0, 2) + "/" + sha("the app\n").substr(2);
  std::vector<std::pair<std::string, std::string>> strays = {
      {"objects/00/.part1", "3 B"}, {oldApp, "8 B"}, {"patches/1-2.patch", "300 B"}};
  std::sort(strays.begin(), strays.end());
  // The bundles' folder is gone through last.
  strays.push_back({oldBundle, std::to_string(oldBundleSize) + " B"});
  // 3 bytes of .part1, 8 of the old app and 300 of 1-2.patch make 311; the old bundle's size is
  // known only at run time.
  const std::string bytes = std::to_string(311 + oldBundleSize);
  std::string lines, removedLines, json;
  for (const auto& [path, size] : strays) {
    lines += "would remove rel/" + path + " (" + size + ")\n";
    removedLines += "removed rel/" + path + " (" + size + ")\n";
    // The JSON has the size as a bare number, so "8 B" is cut at the space.
    json += std::string(json.empty() ? "" : ", ") + "{\"path\": \"" + path + "\", \"size\": " +
            size.substr(0, size.find(' ')) + "}";
  }
  // The four objects are those of the new app, bin-tool, empty and the odd name. The second
  // release named no patch file, hence 0, and the one newer file is 2-3.patch.
  const std::string kept = "kept 4 objects and 0 patch files the manifest names; left 1 file newer than the manifest";
  std::map<std::string, std::string> before = snapshot(dir_.file("rel"));

  RunResult run = tool({"prune", "rel"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out,
            lines + "rel: would remove 4 files, " + bytes + " B; " + kept + "; run again with --yes to remove them\n");
  run = tool({"prune", "--json", "rel"});
  EXPECT_EQ(run.out, "{\"release\": \"rel\", \"dryRun\": true, \"files\": [" + json +
                         "], \"bytes\": " + bytes + ", \"objectsKept\": 4, \"patchesKept\": 0, \"newerLeft\": 1}\n");
  // Neither run without --yes may have changed a file.
  EXPECT_EQ(snapshot(dir_.file("rel")), before);

  run = tool({"prune", "--yes", "-k", "k.pub", "rel"});
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, removedLines + "rel: removed 4 files, " + bytes + " B; " + kept + "\n");
  for (const auto& [path, size] : strays) EXPECT_FALSE(testing::fileExists(dir_.file("rel/" + path))) << path;
  EXPECT_FALSE(std::filesystem::exists(dir_.file("rel/objects/00"))) << "emptied, so removed";
  EXPECT_TRUE(testing::fileExists(dir_.file("rel/objects/zz/x")));
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.file("rel/patches/link")));
  EXPECT_TRUE(testing::fileExists(dir_.file("rel/patches/2-3.patch")));
  // What prune left must still be a whole release: the signature, the bundle the manifest lists
  // and the tree all check.
  RunResult checked = tool({"check", "-q", "-k", "k.pub", "rel", "new"});
  EXPECT_EQ(checked.out + checked.err, "");
  EXPECT_EQ(checked.status, 0);

  // A second run finds nothing more, and counts the same files as kept and left as the first did.
  run = tool({"prune", "--yes", "rel"});
  EXPECT_EQ(run.out, "rel: nothing to remove; " + kept + "\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(ReleaseCommands, PruneRefusesAManifestItCannotRead) {
  ASSERT_EQ(release("rel").status, 0);
  ASSERT_EQ(mkdir(dir_.file("rel/objects/00").c_str(), 0755), 0);
  // A file prune would remove if it went ahead; each round looks for it to see that the refusal
  // came first.
  testing::writeFile(dir_.file("rel/objects/00/stray"), "abc");
  std::map<std::string, std::string> before = snapshot(dir_.file("rel"));
  makeTree(dir_.file("empty"), {});
  // The cases run in this order on one folder and nothing is put back between them. The last one
  // damages rel's manifest for good, so a case that needs rel whole has to go before it.
  const struct {
    std::vector<std::string> args;
    std::function<void()> spoil;
    std::string message;
    int status;
  } cases[] = {
      {{"prune", "--yes", "empty"}, [] {}, "cannot read the manifest empty/manifest: No such file or directory", 1},
      {{"prune", "--yes", "-k", "other.pub", "rel"}, [] {},
       "rel/manifest is refused: signed by key " + keyId("k.pub") + ", not by the key given (" + keyId("other.pub") +
           "); nothing was removed",
       3},
      {{"prune", "--yes", "rel"}, [this] { replaceInFile(dir_.file("rel/manifest"), "# end\n", ""); },
       "rel/manifest is damaged: line 16: the manifest ends before its # end line (truncated); nothing was removed",
       3},
  };
  for (const auto& c : cases) {
    c.spoil();
    RunResult run = tool(c.args);
    EXPECT_EQ(run.err, "DrevixTool: " + c.message + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_TRUE(testing::fileExists(dir_.file("rel/objects/00/stray")));
  }
}

// The progress line is for a person at a terminal: it must show there with the right totals, be
// gone before any other message, and stay away with -q, with --json and when standard error is not
// a terminal.
TEST_F(ReleaseCommands, ReleaseAndCheckShowTheirProgressOnATerminalOnly) {
  testing::RunOptions terminal;
  terminal.stderrOnTerminal = true;
  // Writing reads each content once and the patch file: 8 + 5 + 0 + 4 + 300 bytes.
  RunResult made = release("rel", {}, terminal);
  EXPECT_EQ(made.status, 0);
  EXPECT_EQ(testing::checkProgressLine(made.err, "DrevixTool: reading new: 0 B"), "");
  // 334 is those 317 bytes and 17 more: the install bundle reads each content once again.
  // bundleBytes gives 17 * (0 + 1) for a release with no old trees.
  EXPECT_NE(made.err.find("\rDrevixTool: writing rel: 0 B of 334 B (0%)"), std::string::npos) << made.err;
  RunResult checked = tool({"check", "-k", "k.pub", "rel", "new"}, terminal);
  EXPECT_EQ(checked.status, 0);
  // 317 is the patch file's 300 bytes and the 17 of the files in new.
  EXPECT_EQ(testing::checkProgressLine(checked.err, "DrevixTool: checking rel: 0 B of 317 B (0%)"), "");
  // An unsigned release warns after the line is gone.
  made = tool({"release", "--product", "org.example.app", "--name", "2.1", "--seq", "8", "rel", "new"}, terminal);
  EXPECT_EQ(made.status, 0);
  // The expected warning ends in \r\n because a terminal puts a carriage return before each
  // newline.
  EXPECT_EQ(testing::checkProgressLine(made.err, "DrevixTool: reading new: ",
                                       "DrevixTool: warning: the release is not signed; clients will refuse it\r\n"),
            "");
  // The sequences go on rising, 9 and then 10, so that both releases get as far as writing, where
  // a progress line would appear. Its mark is a carriage return before the tool's name, which a
  // plain error message does not have.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"check", "-q", "-k", "other.pub", "rel"},
                                               {"check", "--json", "-k", "k.pub", "old"},
                                               {"release", "-q", "--sign", "k.key", "--product", "org.example.app",
                                                "--name", "2.2", "--seq", "9", "rel", "new"},
                                               {"release", "--json", "--sign", "k.key", "--product", "org.example.app",
                                                "--name", "2.3", "--seq", "10", "rel", "new"}}) {
    RunResult run = tool(args, terminal);
    EXPECT_EQ(run.err.find("\rDrevixTool: "), std::string::npos) << run.err;
  }
  RunResult plain = tool({"check", "-k", "k.pub", "rel"});
  EXPECT_EQ(plain.err, "");
  plain = release("rel2");
  EXPECT_EQ(plain.err, "");
}

TEST_F(ReleaseCommands, BsdtarReadsTheManifest) {
  if (kBsdtar.empty()) GTEST_SKIP() << "bsdtar is not installed";
  ASSERT_EQ(release("rel").status, 0);
  // bsdtar runs in an empty folder, so none of the paths is on disk and what it lists can come
  // only from the manifest.
  testing::TempDir empty;
  RunResult read = testing::runProgram(
      "/bin/sh",
      {"-c", "cd \"$0\" && exec \"$1\" -cf - --format=mtree --options='!all,type,mode,size,sha256,link' @\"$2\"",
       empty.path(), kBsdtar, dir_.file("rel/manifest")});
  EXPECT_EQ(read.status, 0) << read.err;
  std::vector<std::string> paths;
  // Takes the path of each line, up to the first space, and passes over lines that start with '#'.
  // Cutting at a space works because one inside a name is written \040.
  for (size_t at = 0; at < read.out.size(); at = read.out.find('\n', at) + 1) {
    if (read.out[at] != '#') paths.push_back(read.out.substr(at, read.out.find(' ', at) - at));
  }
  // Sorted so that the test does not depend on the order bsdtar writes its entries in.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".", "./bin", "./bin-tool", "./bin/app", "./bin/run", "./empty",
                                             "./odd\\040name\\012\\377", "./share", "./share/doc"}));
}

// Two releases into one OUTDIR never mix. The first is stopped at the
// rename of its first object, past its check of the sequence there; the
// second is started then and tries the lock in vain; once the first has
// finished, the second goes on, and checks the sequence the first left.
// Either way round, sequence 3 stays, with its own signature.
TEST_F(ReleaseCommands, ReleasesIntoOneOutdirTakeTurns) {
  if (!testing::straceWorks()) GTEST_SKIP() << "needs strace, allowed to trace its child (Debian package strace)";
  // Written out in full, with the same cd as inDir(), because runStoppedAt takes a whole command.
  // The sequence also serves as the release's name, so the signed comment shows which of the two
  // runs made the signature.
  auto command = [&](const std::string& sequence) {
    return std::vector<std::string>{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", dir_.path(), kTool, "release", "-q",
                                    "--product", "org.example.app", "--name", sequence, "--seq", sequence, "--sign",
                                    "k.key", "rel", "new", "1-2.patch"};
  };
  const struct {
    std::string first, second;
    int secondStatus;
    std::string secondErr;
  } cases[] = {
      {"3", "2", 1,
       "DrevixTool: rel/manifest has sequence number 3; a release replaces it only with a higher one, not 2; "
       "nothing was written\n"},
      {"2", "3", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    std::filesystem::remove_all(dir_.file("rel"));
    testing::TempDir firstTrace, secondTrace;
    // Fulfilled when the second run comes to its flock call, or when it ends without one, so that
    // the first is not held up by a second that failed early. Both can happen in one run, and
    // setting a promise twice throws, hence the call_once.
    std::promise<void> triedOrEnded;
    std::future<void> waited = triedOrEnded.get_future();
    std::once_flag told;
    auto tell = [&] { std::call_once(told, [&] { triedOrEnded.set_value(); }); };
    RunResult second;
    std::thread secondRun;
    // The first run stands still while this callback is at work and holds the lock all that time.
    // The callback therefore starts the second run on a thread and waits only until it has tried
    // the lock; waiting for its end here would block both for good. The 60 seconds turn a second
    // run that hangs into a failure.
    RunResult first = testing::runStoppedAt(firstTrace.path(), command(c.first), "renameat", 1, "", [&] {
      secondRun = std::thread([&] {
        second = testing::runStoppedAt(secondTrace.path(), command(c.second), "flock", 1, "", tell);
        tell();
      });
      EXPECT_EQ(waited.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    });
    // The thread exists only if the first run came to its rename, so joinable() is asked first.
    // The join must come before `second` is read, as the thread writes it, and before secondRun is
    // destroyed, since destroying a thread not yet joined ends the program.
    if (secondRun.joinable()) secondRun.join();
    EXPECT_EQ(first.status, 0) << first.err;
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(second.status, c.secondStatus) << second.err;
    EXPECT_EQ(second.err, c.secondErr);
    // Manifest and signature are looked at separately: a mix of the two runs could leave sequence
    // 3 in one file and the signature of 2 in the other.
    EXPECT_NE(text(dir_.file("rel/manifest")).find("\n# sequence 3\n"), std::string::npos);
    RunResult verified = minisign({"-V", "-p", "k.pub", "-m", "rel/manifest"});
    EXPECT_EQ(verified.status, 0) << verified.err;
    EXPECT_NE(verified.out.find("release=3 sequence=3\n"), std::string::npos) << verified.out;
    RunResult checked = tool({"check", "-k", "k.pub", "rel", "new"});
    EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  }
}

// The lock file is never reached through a link: one put in its place
// refuses the release before anything is written.
TEST_F(ReleaseCommands, LockThatIsALinkIsRefused) {
  ASSERT_EQ(mkdir(dir_.file("rel").c_str(), 0755), 0);
  // Seen from rel the link leads to elsewhere in the scratch folder, where nothing is: an open
  // that followed it and created files would make one there. The expected message has the system's
  // text for ELOOP, which open gives for a link when told not to follow one.
  ASSERT_EQ(symlink("../elsewhere", dir_.file("rel/.drevix-release.lock").c_str()), 0);
  RunResult refused = release("rel");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "DrevixTool: cannot open the lock rel/.drevix-release.lock: Too many levels of symbolic links; nothing "
            "was written\n");
  // symlink_status looks at the name itself and does not follow it, so even a link left at
  // elsewhere would be noticed.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir_.file("elsewhere"))));
  EXPECT_FALSE(testing::fileExists(dir_.file("rel/manifest")));
}

}  // namespace
}  // namespace drevix
