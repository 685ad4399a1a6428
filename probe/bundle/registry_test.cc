#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "probe/bundle/registry.h"
#include "probe/bundle/test_bundles.h"

namespace drevix::probe {
namespace {

using drevix::testing::bytesOf;
using drevix::testing::TempDir;
using drevix::testing::writeFile;
using testing::BundleInfo;
using testing::makeDirectories;
using testing::PlistForm;
using testing::plistXml;
using testing::writeBundle;
using testing::writeBundleFile;

constexpr const char* kNone = "<none>";

// The path the registry answers with, relative to `root`, or kNone.
std::string find(const std::string& root, const ApplicationFolders& folders, const char* identifier,
                 const char* name) {
  // A null argument stays null and means not given, while "" becomes an empty text that is given
  // and must match nothing; the matching table has rows for both.
  TextPtr identifierText = identifier ? makeText(identifier) : nullptr;
  TextPtr nameText = name ? makeText(name) : nullptr;
  RegistryAnswer answer = findApplication(folders, identifierText.get(), nameText.get());
  if (answer.status != kRegistryFound) {
    EXPECT_EQ(answer.location, nullptr);
    return kNone;
  }
  EXPECT_NE(answer.location, nullptr);
  // EXPECT_NE records a failure but does not stop, so this return keeps a null location from being
  // dereferenced.
  if (!answer.location) return kNone;
  std::string path(locationPath(*answer.location));
  // The extra 1 drops the slash after the root. A path outside the root comes back whole, so a
  // mismatch shows where it came from.
  return path.starts_with(root + "/") ? path.substr(root.size() + 1) : path;
}

class RegistryMatching : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string f = dir.file("F");
    writeBundle(f + "/Foo.app", {"com.example.foo", "1.0"});
    writeBundle(f + "/Sub/Bar.app", {"com.example.bar", "2.0", PlistForm::kBinary});
    writeBundle(f + "/Sub/Deeper/Baz.app", {"com.example.baz", "3.0"});
    // Deep.app stands at the fourth level (a, b, c, Deep.app), one beyond Baz.app at the third
    // (Sub, Deeper, Baz.app), so the two mark both sides of the depth limit.
    writeBundle(f + "/a/b/c/Deep.app", {"com.example.deep", "1"});
    // This one is at the third level, within the depth limit, so it stays unfound only if the
    // search does not enter a bundle.
    writeBundle(f + "/Foo.app/Contents/Inner.app", {"com.example.inner", "1"});
    writeBundle(f + "/Plain", {"com.example.plain", "1"});
    writeBundle(f + "/Flat.app", {"com.example.flat", "1", PlistForm::kXml, "Info.plist"});
    writeBundle(f + "/UPPER.APP", {"com.example.upper", "1"});
    // The identifier is an integer here, and a search for "5" must not take it as a string.
    writeBundleFile(f + "/Number.app", "Contents/Info.plist",
                    bytesOf(plistXml("<key>CFBundleIdentifier</key><integer>5</integer>")));
    makeDirectories(f + "/NoInfo.app");
    writeFile(f + "/File.app", std::string("a file"));
    writeBundle(dir.file("Outside/Linked.app"), {"com.example.linked", "1"});
    writeBundle(dir.file("Outside/Dir/Via.app"), {"com.example.via", "1"});
    // Both links lead to complete bundles outside F, so finding either would mean that the search
    // follows links below its folder.
    symlink(dir.file("Outside/Linked.app").c_str(), (f + "/Linked.app").c_str());
    symlink(dir.file("Outside/Dir").c_str(), (f + "/LinkDir").c_str());
  }

  TempDir dir;
};

TEST_F(RegistryMatching, MatchesIdentifierAndNameIgnoringCaseWithinThreeLevels) {
  const struct {
    const char* identifier;
    const char* name;
    const char* expected;
  } cases[] = {
      {"com.example.foo", nullptr, "F/Foo.app"},
      {"COM.Example.FOO", nullptr, "F/Foo.app"},
      {nullptr, "Foo.app", "F/Foo.app"},
      {nullptr, "fOO.APP", "F/Foo.app"},
      {nullptr, "Foo", kNone},  // the name includes ".app"
      {"com.example.foo", "Foo.app", "F/Foo.app"},
      {"com.example.foo", "Bar.app", kNone},
      {"com.example.bar", "Foo.app", kNone},
      {"com.example.bar", nullptr, "F/Sub/Bar.app"},
      {"com.example.baz", nullptr, "F/Sub/Deeper/Baz.app"},
      {"com.example.deep", nullptr, kNone},
      {nullptr, "Deep.app", kNone},
      {"com.example.inner", nullptr, kNone},
      {"com.example.plain", nullptr, kNone},
      {nullptr, "Plain", kNone},
      {nullptr, "File.app", kNone},
      {"com.example.flat", nullptr, "F/Flat.app"},
      {nullptr, "NoInfo.app", "F/NoInfo.app"},
      {"com.example.linked", nullptr, kNone},
      {nullptr, "Linked.app", kNone},
      {"com.example.via", nullptr, kNone},
      {nullptr, "upper.app", "F/UPPER.APP"},
      {"5", nullptr, kNone},
      {"com.example", nullptr, kNone},
      {"", nullptr, kNone},
      {nullptr, "", kNone},
      {nullptr, nullptr, kNone},
  };
  const ApplicationFolders folders = {dir.file("F")};
  for (const auto& c : cases) {
    // The "-" replaces a null pointer, which must not be streamed as a C string.
    EXPECT_EQ(find(dir.path(), folders, c.identifier, c.name), c.expected)
        << (c.identifier ? c.identifier : "-") << " / " << (c.name ? c.name : "-");
  }
}

// The link here is the searched folder itself, which is followed, unlike the links inside F. The
// answer keeps the link's name and not its target's.
TEST_F(RegistryMatching, SkipsMissingFoldersAndFollowsALinkedFolder) {
  symlink(dir.file("F").c_str(), dir.file("LinkedFolder").c_str());
  const ApplicationFolders folders = {dir.file("Missing"), dir.file("LinkedFolder")};
  EXPECT_EQ(find(dir.path(), folders, "com.example.foo", nullptr), "LinkedFolder/Foo.app");
}

// A bundle to write: `folder` indexes the test's list of folders, and no version means that the
// key is left out of Info.plist.
struct Copy {
  int folder;
  std::string path;
  std::optional<std::string> version;
};

TEST(Registry, PicksTheNewestCopyThenTheFirstInFolderOrder) {
  const struct {
    const char* what;
    std::vector<Copy> copies;
    const char* expected;
  } cases[] = {
      {"newer in a later folder", {{0, "X.app", "1.9"}, {1, "X.app", "1.10"}}, "1/X.app"},
      {"newer in an earlier folder", {{0, "X.app", "2.0"}, {1, "X.app", "1.10"}}, "0/X.app"},
      {"equal in two folders", {{0, "X.app", "2.0"}, {1, "X.app", "2"}}, "0/X.app"},
      {"equal in one folder, names in byte order", {{0, "X.app", "1"}, {0, "Sub/X.app", "1"}}, "0/Sub/X.app"},
      {"newer deeper in one folder", {{0, "A/X.app", "1"}, {0, "B/X.app", "1.0.1"}}, "0/B/X.app"},
      {"no version counts as 0", {{0, "X.app", std::nullopt}, {1, "X.app", "0"}}, "0/X.app"},
      {"no version loses to any other", {{0, "X.app", std::nullopt}, {1, "X.app", "0.1"}}, "1/X.app"},
      {"text after the numbers", {{0, "X.app", "3.0b2"}, {1, "X.app", "3.0b10"}}, "0/X.app"},
      {"only in the last folder", {{2, "X.app", "1"}}, "2/X.app"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const ApplicationFolders folders = {dir.file("0"), dir.file("1"), dir.file("2")};
    for (const Copy& copy : c.copies) {
      writeBundle(folders[copy.folder] + "/" + copy.path, {"com.example.x", copy.version});
    }
    EXPECT_EQ(find(dir.path(), folders, "com.example.x", nullptr), c.expected) << c.what;
    EXPECT_EQ(find(dir.path(), folders, nullptr, "x.app"), c.expected) << c.what << " (by name)";
  }
}

// If the integer were ignored, the second copy would count as version 0 and lose to 2.9.
TEST(Registry, RanksANumericVersionByItsValue) {
  TempDir dir;
  const ApplicationFolders folders = {dir.file("0"), dir.file("1")};
  writeBundle(folders[0] + "/X.app", {"com.example.x", "2.9"});
  writeBundleFile(folders[1] + "/X.app", "Contents/Info.plist",
                  bytesOf(plistXml("<key>CFBundleIdentifier</key><string>com.example.x</string>"
                                   "<key>CFBundleVersion</key><integer>3</integer>")));
  EXPECT_EQ(find(dir.path(), folders, "com.example.x", nullptr), "1/X.app");
}

TEST(Registry, StandardFoldersTakeTheHomeGiven) {
  const struct {
    std::string home;
    ApplicationFolders wanted;
  } cases[] = {
      {"/home/u", {"/Applications", "/System/Applications", "/Network/Applications", "/home/u/Applications"}},
      {"/", {"/Applications", "/System/Applications", "/Network/Applications", "/Applications"}},
      {"", {"/Applications", "/System/Applications", "/Network/Applications"}},
  };
  for (const auto& c : cases) EXPECT_EQ(standardApplicationFolders(c.home), c.wanted) << c.home;
}

}  // namespace
}  // namespace drevix::probe
