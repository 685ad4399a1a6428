// The Kantelo program as its callers see it: the exact bytes on standard
// output and standard error, and the exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probe/bundle/test_bundles.h"

namespace drevix::probe {
namespace {

using drevix::testing::bytesOf;
using drevix::testing::runProgram;
using drevix::testing::RunResult;
using drevix::testing::TempDir;
using drevix::testing::writeFile;
using testing::binaryPlist;
using testing::makeDirectories;
using testing::plistXml;
using testing::PlistForm;
using testing::stringEntry;
using testing::writeBundle;
using testing::writeBundleFile;

const std::string kUsage =
    "Kantelo, a tool to probe installed applications\n"
    "\n"
    "Version 1.0\n"
    "\n"
    "   usage: Kantelo [-hpv] [-b AppBundleID] [-n AppName] [-f DefaultPath]\n"
    "\n"
    "   -h -H      print this message\n"
    "   -p -P      print full application path\n"
    "   -v -V      print application version\n"
    "   -b -B      specify application bundle ID\n"
    "   -n -N      specify application name (including .app extension)\n"
    "   -f -F      specify optional default path to check for application\n"
    "\n"
    "Only one query can be processed at a time.\n"
    "At least one of AppBundleID or AppName must be present.\n";

// No installed application has this identifier or name.
constexpr const char* kUnknownIdentifier = "org.drevix.kantelo-test.no-such-application";

std::string labelOf(const std::vector<std::string>& args) {
  std::string label = "Kantelo";
  for (const std::string& arg : args) label += " '" + arg + "'";
  return label;
}

void expectRun(const std::vector<std::string>& args, const std::string& out, int status) {
  RunResult result = runProgram(KANTELO_PATH, args);
  EXPECT_EQ(result.out, out) << labelOf(args);
  EXPECT_EQ(result.err, "") << labelOf(args);
  EXPECT_EQ(result.status, status) << labelOf(args);
}

TEST(KanteloProgram, PrintsTheUsageTextOrTheBadFlagMessage) {
  const struct {
    std::vector<std::string> args;
    std::string out;
    int status;
  } cases[] = {
      {{}, kUsage, 0},
      {{"-h"}, kUsage, 0},
      {{"-Help"}, kUsage, 0},
      {{"-p", "-h"}, kUsage, 0},
      {{"-h", "-x"}, kUsage, 0},
      {{"-x", "-h"}, "Kantelo: Bad Flag '-x'.\n" + kUsage, 1},
      {{"-xyz"}, "Kantelo: Bad Flag '-xyz'.\n" + kUsage, 1},
      {{"--p"}, "Kantelo: Bad Flag '--p'.\n" + kUsage, 1},
      {{"-p", "-b", "id", "-%s%n"}, "Kantelo: Bad Flag '-%s%n'.\n" + kUsage, 1},
      // No path or version question: the usage text, and no lookup.
      {{"-b", "com.example.app"}, kUsage, 0},
      {{"-b", "-p"}, kUsage, 0},
      {{"-n", "-v"}, kUsage, 0},
      {{"-", "p", "word"}, kUsage, 0},
      {{""}, kUsage, 0},
      // Nothing found: nothing printed, and still success.
      {{"-p", "-b", kUnknownIdentifier}, "", 0},
      {{"-v", "-n", "NoSuchKanteloTest.app"}, "", 0},
      {{"-p", "-b"}, "", 0},
      {{"-p"}, "", 0},
      {{"-", "-v", "word", "-b", kUnknownIdentifier}, "", 0},
  };
  for (const auto& c : cases) expectRun(c.args, c.out, c.status);
}

// Runs the program with standard output on /dev/full, where every write
// fails for want of space.
RunResult runIntoFullDevice(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" >/dev/full", KANTELO_PATH};
  all.insert(all.end(), args.begin(), args.end());
  return runProgram("/bin/sh", all);
}

TEST(KanteloProgram, OutputThatCannotBeWrittenIsAFailure) {
  TempDir dir;
  const std::string bundle = dir.file("A.app");
  writeBundleFile(bundle, "Contents/Info.plist", bytesOf(plistXml(stringEntry("CFBundleVersion", "1.0"))));
  const struct {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{}, 1},
      {{"-h"}, 1},
      {{"-x"}, 1},
      {{"-f", bundle, "-v"}, 1},
      {{"-f", bundle, "-p"}, 1},
      // Nothing to print, nothing that fails.
      {{"-v"}, 0},
      {{"-p", "-b", kUnknownIdentifier}, 0},
  };
  for (const auto& c : cases) {
    RunResult result = runIntoFullDevice(c.args);
    EXPECT_EQ(result.err, "") << labelOf(c.args);
    EXPECT_EQ(result.status, c.status) << labelOf(c.args);
  }
}

class KanteloDefaultPath : public ::testing::Test {
 protected:
  std::string bundleWith(const std::string& name, const std::string& dictionaryEntries,
                         PlistForm form = PlistForm::kXml, const std::string& infoPath = "Contents/Info.plist") {
    const std::string xml = plistXml(dictionaryEntries);
    writeBundleFile(dir.file(name), infoPath, form == PlistForm::kBinary ? binaryPlist(xml) : bytesOf(xml));
    return dir.file(name);
  }

  TempDir dir;
};

TEST_F(KanteloDefaultPath, AnswersWithThePathOrTheVersionOfTheBundleThere) {
  const std::string xml = bundleWith("Xml.app", stringEntry("CFBundleVersion", "1.2.3"));
  const std::string binary = bundleWith("Binary.app", stringEntry("CFBundleVersion", "4.5"), PlistForm::kBinary);
  const std::string flat = bundleWith("Flat.app", stringEntry("CFBundleVersion", "7"), PlistForm::kXml, "Info.plist");
  const std::string integer = bundleWith("Integer.app", "<key>CFBundleVersion</key><integer>42</integer>");
  const std::string real = bundleWith("Real.app", "<key>CFBundleVersion</key><real>1.5</real>");
  const std::string flag = bundleWith("Flag.app", "<key>CFBundleVersion</key><true/>");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-f", xml, "-v"}, "1.2.3\n"},
      {{"-f", xml, "-p"}, xml + "\n"},
      {{"-F", xml + "/", "-P"}, xml + "\n"},
      {{"-f", binary, "-v"}, "4.5\n"},
      {{"-f", flat, "-v"}, "7\n"},
      {{"-f", integer, "-v"}, "42\n"},
      {{"-f", real, "-v"}, "1.5\n"},
      // A version of another kind counts as present but has no text.
      {{"-f", flag, "-v"}, ""},
      {{"-f", flag, "-p"}, flag + "\n"},
      // -pv is the path option; -Version is the version option.
      {{"-f", xml, "-pv"}, xml + "\n"},
      {{"-f", xml, "-Version"}, "1.2.3\n"},
      {{"-v", "-p", "-f", xml}, xml + "\n"},
      // The default path answers without comparing the identifier or name.
      {{"-f", xml, "-b", kUnknownIdentifier, "-n", "Other.app", "-v"}, "1.2.3\n"},
      {{"-f", "/nonexistent", "-f", xml, "-v"}, "1.2.3\n"},
      {{"-f", xml, "-f", "/nonexistent", "-v"}, ""},
  };
  for (const auto& c : cases) expectRun(c.args, c.out, 0);
}

TEST_F(KanteloDefaultPath, FallsThroughWhenTheBundleThereHasNoVersion) {
  const std::string unversioned = bundleWith("Unversioned.app", stringEntry("CFBundleIdentifier", "com.example.u"));
  const std::string broken = dir.file("Broken.app");
  writeBundleFile(broken, "Contents/Info.plist", bytesOf("<plist><dict><key>CFBundleVersion</key><string>1"));
  const std::string arrayRoot = dir.file("Array.app");
  writeBundleFile(arrayRoot, "Contents/Info.plist", bytesOf("<plist><array><string>1.0</string></array></plist>"));
  const std::string empty = dir.file("Empty.app");
  makeDirectories(empty);
  const std::string file = dir.file("file");
  writeFile(file, plistXml(stringEntry("CFBundleVersion", "1.0")));
  // Deep enough to overflow the stack of a recursive parser.
  const std::string deepXml = dir.file("DeepXml.app");
  writeBundleFile(deepXml, "Contents/Info.plist", bytesOf(testing::nestedXmlPlist(200000)));
  const std::string deepBinary = dir.file("DeepBinary.app");
  writeBundleFile(deepBinary, "Contents/Info.plist", testing::nestedBinaryPlist(100000));
  const std::string fifo = dir.file("Fifo.app");
  makeDirectories(fifo + "/Contents");
  ASSERT_EQ(mkfifo((fifo + "/Contents/Info.plist").c_str(), 0644), 0);

  for (const std::string& path :
       {unversioned, broken, arrayRoot, empty, file, dir.file("Missing.app"), deepXml, deepBinary, fifo}) {
    expectRun({"-f", path, "-p", "-b", kUnknownIdentifier}, "", 0);
    expectRun({"-f", path, "-v", "-b", kUnknownIdentifier}, "", 0);
  }
}

TEST_F(KanteloDefaultPath, ADefaultPathThatIsNotUtf8IsAbsent) {
  const std::string latin1 = bundleWith("Caf\xE9.app", stringEntry("CFBundleVersion", "3.1"));
  expectRun({"-f", latin1, "-v"}, "", 0);
  expectRun({"-f", latin1, "-p"}, "", 0);
}

TEST_F(KanteloDefaultPath, PrintsAVersionOnlyWhenItFitsIn255Bytes) {
  const std::string fits(255, '9');
  const std::string tooLong = "1." + std::string(254, '0');  // 256 bytes
  const std::string atLimit = bundleWith("Fits.app", stringEntry("CFBundleVersion", fits));
  const std::string overLimit = bundleWith("Long.app", stringEntry("CFBundleVersion", tooLong));
  expectRun({"-f", atLimit, "-v"}, fits + "\n", 0);
  expectRun({"-f", overLimit, "-v"}, "", 0);
  // The version is there, so the path is still printed.
  expectRun({"-f", overLimit, "-p"}, overLimit + "\n", 0);
}

// A bundle path of exactly `length` bytes below `base`.
std::string bundlePathOfLength(const std::string& base, size_t length) {
  std::string path = base;
  while (length - path.size() > 200) path.append(1, '/').append(150, 'd');
  const size_t nameLength = length - path.size() - 1;
  path.append(1, '/').append(nameLength - 4, 'a').append(".app");
  return path;
}

TEST_F(KanteloDefaultPath, PrintsAPathOnlyWhenItFitsIn255Bytes) {
  for (size_t length : {255u, 256u, 300u}) {
    const std::string path = bundlePathOfLength(dir.path(), length);
    ASSERT_EQ(path.size(), length);
    writeBundleFile(path, "Contents/Info.plist", bytesOf(plistXml(stringEntry("CFBundleVersion", "2.0"))));
    expectRun({"-f", path, "-p"}, length < 256 ? path + "\n" : "", 0);
    // The version of the same bundle is short and is printed.
    expectRun({"-f", path, "-v"}, "2.0\n", 0);
  }
}

// Runs the program with `applications` seen at /Applications, in a mount
// namespace of its own. The host's root file system is never written: the
// namespace gets a fresh root on a tmpfs, with every top-level entry of the
// real root bound into it and an Applications folder beside them; all of it
// goes away with the namespace.
const char* const kRunInNamespace = R"sh(set -e
new_root=$1
applications=$2
shift 2
mount --make-rprivate /
mount -t tmpfs kantelo-root "$new_root"
for entry in /*; do
  name=${entry#/}
  if [ -L "$entry" ]; then
    ln -s "$(readlink "$entry")" "$new_root/$name"
  elif [ -d "$entry" ] && [ "$name" != Applications ]; then
    mkdir "$new_root/$name"
    # The tree holding the new root itself is bound without what is mounted
    # below it, so the new root does not appear inside itself.
    case "$new_root" in
      "$entry"/*) mount --bind "$entry" "$new_root/$name" ;;
      *) mount --rbind "$entry" "$new_root/$name" ;;
    esac
  fi
done
mkdir "$new_root/Applications"
mount --bind "$applications" "$new_root/Applications"
exec chroot "$new_root" "$@"
)sh";

std::string unsharePath() {
  for (const char* candidate : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (access(candidate, X_OK) == 0) return candidate;
  }
  return "";
}

class KanteloRegistryAsRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a test folder on /Applications";
    unshare = unsharePath();
    if (unshare.empty()) GTEST_SKIP() << "needs unshare(1) to make a mount namespace";
    RunResult probe = runProgram(unshare, {"-m", "/bin/true"});
    if (probe.status != 0) GTEST_SKIP() << "cannot make a mount namespace here: " << probe.err;
    makeDirectories(dir.file("root"));
    makeDirectories(dir.file("apps"));
  }

  RunResult runWithApplications(const std::vector<std::string>& args) {
    std::vector<std::string> all = {"-m", "/bin/sh", "-c", kRunInNamespace, "sh", dir.file("root"), dir.file("apps"),
                                    KANTELO_PATH};
    all.insert(all.end(), args.begin(), args.end());
    return runProgram(unshare, all);
  }

  TempDir dir;
  std::string unshare;
};

TEST_F(KanteloRegistryAsRoot, FindsTheNewestCopyInApplications) {
  const std::string id = "org.drevix.kantelo-test.app";
  writeBundle(dir.file("apps/Suite/Tool.app"), {id, "1.10"});
  writeBundle(dir.file("apps/Tool.app"), {id, "1.9", PlistForm::kBinary});
  writeBundle(dir.file("apps/Suite/Old/Other.app"), {"org.drevix.kantelo-test.other", "3"});
  writeBundle(dir.file("apps/Bare.app"), {"org.drevix.kantelo-test.bare", std::nullopt});
  // Searched before the others, and each would overflow a recursive parser.
  writeBundleFile(dir.file("apps/A/Tool.app"), "Contents/Info.plist", bytesOf(testing::nestedXmlPlist(200000)));
  writeBundleFile(dir.file("apps/B/Tool.app"), "Contents/Info.plist", testing::nestedBinaryPlist(100000));
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-b", id, "-p"}, "/Applications/Suite/Tool.app\n"},
      {{"-n", "tool.APP", "-v"}, "1.10\n"},
      {{"-b", "org.drevix.kantelo-test.other", "-b", id, "-v"}, "1.10\n"},
      {{"-B", "ORG.DREVIX.KANTELO-TEST.OTHER", "-N", "Other.app", "-P"}, "/Applications/Suite/Old/Other.app\n"},
      {{"-b", id, "-n", "Other.app", "-p"}, ""},
      {{"-f", dir.file("apps/Missing.app"), "-b", id, "-p"}, "/Applications/Suite/Tool.app\n"},
      {{"-f", dir.file("apps/Tool.app"), "-b", id, "-p"}, dir.file("apps/Tool.app") + "\n"},
      {{"-b", "org.drevix.kantelo-test.bare", "-p"}, ""},
      {{"-n", "Bare.app", "-v"}, ""},
  };
  for (const auto& c : cases) {
    RunResult result = runWithApplications(c.args);
    EXPECT_EQ(result.out, c.out) << labelOf(c.args);
    EXPECT_EQ(result.err, "") << labelOf(c.args);
    EXPECT_EQ(result.status, 0) << labelOf(c.args);
  }
}

}  // namespace
}  // namespace drevix::probe
