/*
 * Builds throwaway bundle folders on disk, gives each an Info.plist of a chosen shape and checks
 * what the resulting bundle answers for a key. Most tests go through lookUp, which takes a path to
 * a location, the location to a bundle and the bundle to one value's text. It folds the ways of
 * getting nothing into marker strings, so a table row can hold a text or a marker in one column.
 * The tests move from where Info.plist is found, through which contents are accepted and how
 * values become text, to files that are too deep, too large or damaged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "probe/bundle/bundle.h"
#include "probe/bundle/plist_shape.h"
#include "probe/bundle/test_bundles.h"

namespace drevix::probe {
namespace {

using drevix::testing::Bytes;
using drevix::testing::bytesOf;
using drevix::testing::TempDir;
using drevix::testing::writeFile;
using testing::binaryPlist;
using testing::makeDirectories;
using testing::plistXml;
using testing::stringEntry;
using testing::writeBundleFile;

// The three markers keep apart a key without a value, a value without a text form, and a path that
// makes no bundle. An empty string is a text of its own, so it could not stand for one of them.
constexpr const char* kAbsent = "<absent>";
constexpr const char* kNoText = "<no text>";
constexpr const char* kNoBundle = "<no bundle>";

// What the bundle at `path` gives for `key`: its text, or a marker.
std::string lookUp(const std::string& path, const char* key = "CFBundleVersion") {
  // The location and the bundle stay in scope until the text has been copied into the result,
  // because infoValue hands back a bare pointer.
  LocationPtr location = makeDirectoryLocation(path);
  BundlePtr bundle = location ? makeBundle(*location) : nullptr;
  if (!bundle) return kNoBundle;
  const InfoValue* value = infoValue(*bundle, key);
  if (value == nullptr) return kAbsent;
  return valueText(*value).value_or(kNoText);
}

// Tests with several files give each a different version, so the version read back tells which
// Info.plist was used.
Bytes versionPlist(const std::string& version) { return bytesOf(plistXml(stringEntry("CFBundleVersion", version))); }

// An empty folder still makes a bundle, one without values, so it gives kAbsent and not kNoBundle.
// A link to a folder counts as the folder.
TEST(Bundle, IsMadeOnlyForAnExistingDirectory) {
  TempDir dir;
  makeDirectories(dir.file("Empty.app"));
  writeFile(dir.file("File.app"), std::string("not a directory"));
  ASSERT_EQ(symlink(dir.file("Empty.app").c_str(), dir.file("Link.app").c_str()), 0);

  EXPECT_EQ(lookUp(dir.file("Empty.app")), kAbsent);
  EXPECT_EQ(lookUp(dir.file("Link.app")), kAbsent);
  // makeDirectoryLocation works on the text of the path alone, so here it is makeBundle that turns
  // down a plain file and a missing path.
  EXPECT_EQ(lookUp(dir.file("File.app")), kNoBundle);
  EXPECT_EQ(lookUp(dir.file("Missing.app")), kNoBundle);
}

TEST(Bundle, FindsItsInfoPlistInAnyUsualPlaceIgnoringCase) {
  // The absent rows mark the borders of the search: a folder that is not one of the usual ones, a
  // name that merely starts with Info.plist, and a usual folder nested inside another.
  const struct {
    const char* infoPath;
    const char* expected;
  } cases[] = {
      {"Contents/Info.plist", "found"},
      {"contents/INFO.PLIST", "found"},
      {"Resources/Info.plist", "found"},
      {"Support Files/Info.plist", "found"},
      {"SUPPORT FILES/info.plist", "found"},
      {"Info.plist", "found"},
      {"iNfO.pLiSt", "found"},
      {"Other/Info.plist", kAbsent},
      {"Contents/Info.plist.bak", kAbsent},
      {"Contents/Resources/Info.plist", kAbsent},
  };
  for (const auto& c : cases) {
    // A new directory for each row keeps the Info.plist of an earlier row from being found.
    TempDir dir;
    writeBundleFile(dir.file("A.app"), c.infoPath, versionPlist("found"));
    EXPECT_EQ(lookUp(dir.file("A.app")), c.expected) << c.infoPath;
  }
}

TEST(Bundle, ReadsTheFirstInfoPlistInOrderOfPlaces) {
  const std::vector<std::string> order = {"Contents/Info.plist", "Resources/Info.plist", "Support Files/Info.plist",
                                          "Info.plist"};
  // Each place in turn is the first one present; it must win over all later ones.
  for (size_t first = 0; first < order.size(); ++first) {
    TempDir dir;
    // Each file holds its own path as its version. With first = 1 the files are those in
    // Resources, Support Files and the bundle itself, and the answer must be
    // "Resources/Info.plist".
    for (size_t i = first; i < order.size(); ++i) writeBundleFile(dir.file("A.app"), order[i], versionPlist(order[i]));
    EXPECT_EQ(lookUp(dir.file("A.app")), order[first]);
  }
}

TEST(Bundle, PassesOverPlacesOfTheWrongKind) {
  TempDir dir;
  // A file where a folder belongs, and a folder where Info.plist belongs.
  writeBundleFile(dir.file("A.app"), "Resources/Info.plist", versionPlist("A"));
  // This comes after writeBundleFile, which has made A.app by then.
  writeFile(dir.file("A.app/Contents"), std::string("a file"));
  writeBundleFile(dir.file("B.app"), "Info.plist", versionPlist("B"));
  makeDirectories(dir.file("B.app/Contents/Info.plist"));

  EXPECT_EQ(lookUp(dir.file("A.app")), "A");
  EXPECT_EQ(lookUp(dir.file("B.app")), "B");
}

// Unlike a place of the wrong kind, a regular file ends the search even when it cannot be parsed:
// the good 2.0 in the later place must not be used.
TEST(Bundle, AFirstInfoPlistThatDoesNotParseLeavesTheDictionaryEmpty) {
  TempDir dir;
  writeBundleFile(dir.file("A.app"), "Contents/Info.plist", bytesOf("<plist><dict><key>CFBundleVersion"));
  writeBundleFile(dir.file("A.app"), "Info.plist", versionPlist("2.0"));
  EXPECT_EQ(lookUp(dir.file("A.app")), kAbsent);
}

// The array and string rows are well formed but have the wrong root; the others do not parse. In
// each case the bundle is still made, so the answer is kAbsent and not kNoBundle.
TEST(Bundle, GivesAnEmptyDictionaryForWhatIsNotADictionary) {
  const struct {
    const char* what;
    Bytes content;
  } cases[] = {
      {"empty file", {}},
      {"garbage", bytesOf("this is not a property list")},
      {"truncated XML", bytesOf("<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleVersion</key>")},
      {"array root", bytesOf("<plist version=\"1.0\"><array><string>1.0</string></array></plist>")},
      {"string root", bytesOf("<plist version=\"1.0\"><string>1.0</string></plist>")},
      {"byte-order mark then garbage", bytesOf("\xEF\xBB\xBFnonsense")},
      {"bare byte-order mark", bytesOf("\xEF\xBB\xBF")},
      {"binary magic only", bytesOf("bplist00")},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeBundleFile(dir.file("A.app"), "Contents/Info.plist", c.content);
    EXPECT_EQ(lookUp(dir.file("A.app")), kAbsent) << c.what;
  }
}

TEST(Bundle, ReadsXmlBinaryAndMarkedXml) {
  const std::string xml = plistXml(stringEntry("CFBundleVersion", "4.5.6"));
  Bytes binary = binaryPlist(xml);
  // Checks the helper: if it returned XML, the binary row below would pass without testing the
  // binary form.
  ASSERT_EQ(std::string(binary.begin(), binary.begin() + 8), "bplist00");
  const struct {
    const char* what;
    Bytes content;
  } cases[] = {
      {"XML", bytesOf(xml)},
      {"binary", binary},
      {"XML after a byte-order mark", bytesOf("\xEF\xBB\xBF" + xml)},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeBundleFile(dir.file("A.app"), "Contents/Info.plist", c.content);
    EXPECT_EQ(lookUp(dir.file("A.app")), "4.5.6") << c.what;
  }
}

// An empty string is text, unlike a boolean or a container. The largest 64-bit integer must keep
// its last digit, which a detour through a double would round to ...808. Reals drop a needless
// fraction (3.0 gives "3") and use no exponent, so 1e20 is written out with its twenty zeros.
TEST(Bundle, GivesNumbersAsPlainDecimalsAndOtherKindsNoText) {
  const struct {
    const char* element;
    const char* expected;
  } cases[] = {
      {"<string>1.2b3</string>", "1.2b3"},
      {"<string></string>", ""},
      {"<integer>42</integer>", "42"},
      {"<integer>0</integer>", "0"},
      {"<integer>-7</integer>", "-7"},
      {"<integer>9223372036854775807</integer>", "9223372036854775807"},
      {"<real>1.5</real>", "1.5"},
      {"<real>3.0</real>", "3"},
      {"<real>0.1</real>", "0.1"},
      {"<real>-2.25</real>", "-2.25"},
      {"<real>1e20</real>", "100000000000000000000"},
      {"<true/>", kNoText},
      {"<false/>", kNoText},
      {"<array><string>1.0</string></array>", kNoText},
      {"<dict><key>a</key><string>1.0</string></dict>", kNoText},
      {"<data>AAEC</data>", kNoText},
      {"<date>2011-01-01T00:00:00Z</date>", kNoText},
  };
  for (const auto& c : cases) {
    const std::string xml = plistXml(std::string("<key>CFBundleVersion</key>") + c.element);
    // The same value goes through both encodings, since its text must not depend on how the file
    // was stored.
    for (bool binary : {false, true}) {
      TempDir dir;
      writeBundleFile(dir.file("A.app"), "Contents/Info.plist", binary ? binaryPlist(xml) : bytesOf(xml));
      EXPECT_EQ(lookUp(dir.file("A.app")), c.expected) << c.element << (binary ? " (binary)" : " (XML)");
    }
  }
}

// valueString answers for strings alone, whereas valueText would also turn the integer into "5".
// findApplication relies on this: an identifier that is not a string matches no query.
TEST(Bundle, TellsStringsFromOtherValues) {
  TempDir dir;
  writeBundleFile(dir.file("A.app"), "Contents/Info.plist",
                  bytesOf(plistXml("<key>S</key><string>com.example.a</string><key>N</key><integer>5</integer>")));
  LocationPtr location = makeDirectoryLocation(dir.file("A.app"));
  BundlePtr bundle = makeBundle(*location);
  ASSERT_TRUE(bundle);
  const InfoValue* text = infoValue(*bundle, "S");
  const InfoValue* number = infoValue(*bundle, "N");
  ASSERT_TRUE(text && number);
  ASSERT_NE(valueString(*text), nullptr);
  EXPECT_EQ(*valueString(*text), "com.example.a");
  EXPECT_EQ(valueString(*number), nullptr);
  EXPECT_EQ(infoValue(*bundle, "s"), nullptr);  // keys are exact
}

// The buffer has 256 bytes, so 255 sevens and the NUL just fit, while 256 sevens would need 257. A
// boolean has no text and is refused whatever the size.
TEST(Bundle, WritesAValueOnlyWhenItAndItsNulFit) {
  const struct {
    std::string element;
    bool fits;
  } cases[] = {
      {"<string>" + std::string(255, '7') + "</string>", true},
      {"<string>" + std::string(256, '7') + "</string>", false},
      {"<integer>123</integer>", true},
      {"<true/>", false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeBundleFile(dir.file("A.app"), "Contents/Info.plist",
                    bytesOf(plistXml("<key>CFBundleVersion</key>" + c.element)));
    LocationPtr location = makeDirectoryLocation(dir.file("A.app"));
    BundlePtr bundle = makeBundle(*location);
    const InfoValue* value = infoValue(*bundle, "CFBundleVersion");
    ASSERT_NE(value, nullptr);
    char buffer[256];
    // The element's length serves as the row's label; the two long strings show as 272 and 273.
    EXPECT_EQ(writeValueText(*value, buffer, sizeof buffer), c.fits) << c.element.size();
    // The buffer starts uninitialized, so it is read only after a successful write.
    if (c.fits) {
      EXPECT_EQ(std::string(buffer), *valueText(*value));
    }
  }
}

// The library parses nesting by recursion and expands every reference to a
// shared object: past the limits the dictionary counts as damaged, short of
// them it reads as usual.
TEST(Bundle, ADictionaryTooDeepOrTooLargeWhenExpandedHasNoValues) {
  // The helper's argument leaves room for the outer levels. In XML the plist and dict elements
  // take two, so 510 + 2 reaches the limit of 512; the binary form has only the dictionary around
  // the nesting, so 511 + 1 does. The value is a container, so kNoText shows that the dictionary
  // was read and kAbsent that it was refused. The last row's 2^30 objects lie far above the 2^20
  // of kMaxPlistObjects.
  const size_t limit = kMaxPlistDepth;
  const struct {
    const char* what;
    Bytes content;
    const char* expected;
  } cases[] = {
      {"XML at the depth limit", bytesOf(testing::nestedXmlPlist(limit - 2)), kNoText},
      {"XML beyond it", bytesOf(testing::nestedXmlPlist(limit - 1)), kAbsent},
      {"XML 200,000 deep", bytesOf(testing::nestedXmlPlist(200000)), kAbsent},
      {"binary at the depth limit", testing::nestedBinaryPlist(limit - 1), kNoText},
      {"binary beyond it", testing::nestedBinaryPlist(limit), kAbsent},
      {"binary 100,000 deep", testing::nestedBinaryPlist(100000), kAbsent},
      {"binary sharing a few objects", testing::sharingBinaryPlist(4, 4), kNoText},
      {"binary expanding to 2^30 objects", testing::sharingBinaryPlist(30, 2), kAbsent},
  };
  for (const auto& c : cases) {
    TempDir dir;
    writeBundleFile(dir.file("A.app"), "Contents/Info.plist", c.content);
    EXPECT_EQ(lookUp(dir.file("A.app")), c.expected) << c.what;
  }
}

// An ordinary open of a FIFO for reading waits for a writer, and none comes here, so code that
// opened it that way would hang this test instead of failing it.
TEST(Bundle, AFifoNamedInfoPlistIsNoDictionary) {
  TempDir dir;
  makeDirectories(dir.file("A.app/Contents"));
  ASSERT_EQ(mkfifo(dir.file("A.app/Contents/Info.plist").c_str(), 0644), 0);
  EXPECT_EQ(lookUp(dir.file("A.app")), kAbsent);
}

// Found by fuzzing: a binary dictionary whose identifier string has a
// length that disagrees with its bytes made the library abort the process
// when the string was copied out. Strings are now read by length.
TEST(Bundle, DamagedBinaryStringDoesNotEndTheRun) {
  TempDir dir;
  const uint8_t plist[] = {
      0x62, 0x70, 0x6c, 0x69, 0x73, 0x74, 0x30, 0x30, 0xd2, 0x01, 0x03, 0x02, 0x04, 0x5f, 0x10, 0x0f,
      0x43, 0x75, 0x6e, 0x46, 0x64, 0x42, 0x6c, 0x65, 0x56, 0x65, 0x72, 0x73, 0x69, 0x6f, 0x6e, 0x53,
      0x33, 0x2e, 0x31, 0x5f, 0x10, 0x12, 0x43, 0x46, 0x42, 0x75, 0x6e, 0x64, 0x6c, 0x65, 0x49, 0x64,
      0x65, 0x6e, 0x74, 0x69, 0x66, 0x69, 0x65, 0x72, 0x5f, 0x10, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00,
      0x00, 0x00, 0x6d, 0x70, 0x6c, 0x65, 0x2e, 0x62, 0x69, 0x6e, 0x61, 0x72, 0x79, 0x08, 0x0d, 0x1f,
      0x23, 0x36, 0x00, 0xfe, 0xff, 0xff, 0xdd, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x4d,
  };
  writeBundleFile(dir.file("Damaged.app"), "Contents/Info.plist", Bytes(std::begin(plist), std::end(plist)));
  EXPECT_EQ(lookUp(dir.file("Damaged.app")), kAbsent);  // the key is spelled otherwise here
  // Asking for the text is what makes the damaged string be copied out, provided the dictionary
  // was kept.
  std::string identifier = lookUp(dir.file("Damaged.app"), "CFBundleIdentifier");
  // Either a text or a marker for a missing value will do; what counts is that the process gets
  // this far and the bundle was made.
  EXPECT_NE(identifier, kNoBundle);
}

}  // namespace
}  // namespace drevix::probe
