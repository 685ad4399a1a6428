// The probe's lookups through a registry of test folders, run in this
// process with standard output caught in a file.
#include "programs/kantelo/kantelo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "probe/bundle/test_bundles.h"
#include "programs/kantelo/test_kantelo.h"

namespace drevix::probe {
namespace {

using drevix::testing::bytesOf;
using drevix::testing::readFile;
using drevix::testing::TempDir;
using drevix::testing::writeFile;
using testing::writeBundle;
using testing::writeBundleFile;

struct Outcome {
  int status;
  std::string out;
};

Outcome runKantelo(const ApplicationFolders& folders, std::vector<std::string> args) {
  testing::KanteloRun run = testing::runKanteloInProcess(RegistryRoots{folders, DesktopRoots{}}, std::move(args));
  return {run.status, run.out};
}

class KanteloLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    writeBundle(dir.file("A/Foo.app"), {"com.example.foo", "1.0"});
    writeBundle(dir.file("B/Tools/Foo.app"), {"com.example.foo", "2.0"});
    writeBundle(dir.file("A/Bare.app"), {"com.example.bare", std::nullopt});
    writeBundle(dir.file("D/Here.app"), {"com.example.here", "5.0"});
    writeBundle(dir.file("D/Unversioned.app"), {"com.example.here", std::nullopt});
    writeBundleFile(dir.file("D/Broken.app"), "Contents/Info.plist", bytesOf("<plist><dict>"));
    // Met first in folder A, and deep enough to overflow a recursive parser.
    writeBundleFile(dir.file("A/Deep/Foo.app"), "Contents/Info.plist", bytesOf(testing::nestedXmlPlist(200000)));
    writeBundleFile(dir.file("A/Deeper/Foo.app"), "Contents/Info.plist", testing::nestedBinaryPlist(100000));
    writeFile(dir.file("D/file"), std::string("not a bundle"));
    folders = {dir.file("A"), dir.file("B")};
  }

  TempDir dir;
  ApplicationFolders folders;
};

TEST_F(KanteloLookup, AnswersFromTheDefaultPathOrTheRegistry) {
  const std::string newest = dir.file("B/Tools/Foo.app") + "\n";
  const std::string here = dir.file("D/Here.app");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-b", "com.example.foo", "-p"}, newest},
      {{"-b", "com.example.foo", "-v"}, "2.0\n"},
      {{"-n", "foo.app", "-V"}, "2.0\n"},
      {{"-p", "-v", "-b", "com.example.foo"}, newest},
      {{"-b", "com.example.none", "-b", "com.example.foo", "-p"}, newest},
      {{"-b", "com.example.foo", "-b", "com.example.none", "-p"}, ""},
      {{"-b", "com.example.foo", "-n", "Bare.app", "-p"}, ""},
      // A later value that is not UTF-8 leaves the setting absent.
      {{"-b", "com.example.foo", "-b", "Caf\xE9", "-p"}, ""},
      {{"-n", "Foo.app", "-b", "Caf\xE9", "-p"}, newest},
      // Found by the registry, but no version: not found for either question.
      {{"-b", "com.example.bare", "-p"}, ""},
      {{"-b", "com.example.bare", "-v"}, ""},
      // Neither identifier nor name: the registry finds nothing.
      {{"-p"}, ""},
      {{"-v", "-n", ""}, ""},
      // A versioned bundle at the default path answers, whatever was asked.
      {{"-f", here, "-b", "com.example.foo", "-v"}, "5.0\n"},
      {{"-f", here, "-n", "Foo.app", "-p"}, here + "\n"},
      {{"-f", here + "/", "-p"}, here + "\n"},
      {{"-f", here, "-p"}, here + "\n"},
      // Anything less at the default path sends the probe on to the registry.
      {{"-f", dir.file("D/Unversioned.app"), "-b", "com.example.foo", "-v"}, "2.0\n"},
      {{"-f", dir.file("D/Broken.app"), "-b", "com.example.foo", "-v"}, "2.0\n"},
      {{"-f", dir.file("A/Deep/Foo.app"), "-b", "com.example.foo", "-v"}, "2.0\n"},
      {{"-f", dir.file("A/Deeper/Foo.app"), "-b", "com.example.foo", "-v"}, "2.0\n"},
      {{"-f", dir.file("D/Missing.app"), "-b", "com.example.foo", "-v"}, "2.0\n"},
      {{"-f", dir.file("D/file"), "-b", "com.example.foo", "-v"}, "2.0\n"},
      {{"-f", "", "-b", "com.example.foo", "-v"}, "2.0\n"},
      {{"-f", dir.file("D/Unversioned.app"), "-p"}, ""},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const std::string& arg : c.args) label += arg + " ";
    Outcome outcome = runKantelo(folders, c.args);
    EXPECT_EQ(outcome.out, c.out) << label;
    EXPECT_EQ(outcome.status, 0) << label;
  }
}

// A bundle's version and its folder's name reach a terminal as they are
// unless they hold a control character, 7-bit or 8-bit, in whatever
// spelling.
TEST(KanteloBundles, PrintsNoPathOrVersionWithAControlCharacter) {
  TempDir dir;
  const auto xmlBundle = [&](const std::string& name, const std::string& id, const std::string& versionXml) {
    writeBundleFile(dir.file("A/" + name), "Contents/Info.plist",
                    bytesOf(testing::plistXml(testing::stringEntry("CFBundleIdentifier", id) +
                                              "<key>CFBundleVersion</key><string>" + versionXml + "</string>")));
  };
  xmlBundle("Esc.app", "esc", "1.0\x1B[2J");
  xmlBundle("Utf8Csi.app", "utf8-csi", "1.0\xC2\x9B" "2J");
  xmlBundle("Raw.app", "raw", "1.0\x9B" "2J");
  xmlBundle("Del.app", "del", "1.0\x7F");
  xmlBundle("Reference.app", "reference", "1.0&#x9b;2J");
  xmlBundle("Kept.app", "kept", "1.0-\xC3\xA9\xC3\x9B\xE2\x82\xAC");
  xmlBundle("Csi\x9B.app", "raw-folder", "4.0");
  xmlBundle("Osc\xC2\x9D.app", "utf8-folder", "5.0");
  xmlBundle("\xC3\x9B.app", "kept-folder", "6.0");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-v", "-b", "esc"}, ""},
      {{"-v", "-b", "utf8-csi"}, ""},
      {{"-v", "-b", "raw"}, ""},
      {{"-v", "-b", "del"}, ""},
      {{"-v", "-b", "reference"}, ""},
      {{"-v", "-b", "kept"}, "1.0-\xC3\xA9\xC3\x9B\xE2\x82\xAC\n"},
      {{"-p", "-b", "raw-folder"}, ""},
      {{"-v", "-b", "raw-folder"}, "4.0\n"},
      {{"-p", "-b", "utf8-folder"}, ""},
      {{"-p", "-b", "kept-folder"}, dir.file("A/\xC3\x9B.app") + "\n"},
  };
  for (const auto& c : cases) {
    Outcome outcome = runKantelo({dir.file("A")}, c.args);
    EXPECT_EQ(outcome.out, c.out) << c.args[2];
    EXPECT_EQ(outcome.status, 0) << c.args[2];
  }
}

}  // namespace
}  // namespace drevix::probe
