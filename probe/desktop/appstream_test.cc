/*
 * Checks AppStream reading from both sides: the full XML parse, and the two looks at raw bytes
 * that let a caller skip that parse. A wrong refusal from a raw look would hide a matching file,
 * so input whose bytes and parsed text may differ has to give true from mayHaveId and nothing from
 * plainComponentId. The plain-ID test also runs parseComponent on the same text, which ties the
 * shortcut to the parser's own answer. Release dates are checked against fixed seconds, so other
 * tests can use parseReleaseDate for their expected values.
 */
#include "probe/desktop/appstream.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/regular_file.h"
#include "probe/desktop/test_desktop.h"

namespace drevix::probe {
namespace {

// The test data mirrors a system's root directory, so a fixture lies under the same
// usr/share/metainfo path as installed metainfo.
std::string fixture(const std::string& name) {
  return readRegularFile(testing::testdataPath() + "/usr/share/metainfo/" + name, kMaxMetainfoSize).value();
}

TEST(AppStream, ReadsARealComponent) {
  std::optional<Component> mines = parseComponent(fixture("org.gnome.Mines.appdata.xml"));
  ASSERT_TRUE(mines);
  EXPECT_EQ(mines->id, "org.gnome.Mines");
  EXPECT_EQ(mines->desktopLaunchables, std::vector<std::string>{"org.gnome.Mines.desktop"});
  // An assertion that stops the test, because the lines below index the vector and would read past
  // its end if releases were lost.
  ASSERT_EQ(mines->releases.size(), 3u);
  EXPECT_EQ(mines->releases[0].version, "3.31.90");
  // Shows only that the release's date reaches the date parser; the arithmetic itself is held to
  // literal numbers in ReadsDates.
  EXPECT_EQ(mines->releases[0].time, parseReleaseDate("2019-02-04"));
  EXPECT_TRUE(mines->releases[0].prerelease);
  EXPECT_FALSE(mines->releases[1].prerelease);
  // The development release is passed over; of the two that share the
  // next date, the first listed.
  ASSERT_NE(newestRelease(mines->releases), nullptr);
  EXPECT_EQ(newestRelease(mines->releases)->version, "3.31.4.1");

  std::optional<Component> galculator = parseComponent(fixture("galculator.appdata.xml"));
  ASSERT_TRUE(galculator);
  // The ID keeps its .desktop ending: parsing does not strip the suffix, so whoever compares IDs
  // has to allow for both forms.
  EXPECT_EQ(galculator->id, "galculator.desktop");
  EXPECT_TRUE(galculator->desktopLaunchables.empty());
  EXPECT_EQ(newestRelease(galculator->releases), nullptr);
}

TEST(AppStream, ReadsOnlyTheComponentsOwnIdLaunchablesAndReleases) {
  // Each wanted element has a decoy beside it: a launchable of another type, an ID under provides,
  // a release under description. Matching by element name alone would pick these up, so the parser
  // has to heed the parent as well. The blanks around the first ID must be trimmed, and the CDATA
  // launchable must count as ordinary text.
  std::optional<Component> component = parseComponent(
      "<?xml version=\"1.0\"?>\n<!-- a comment -->\n<component type=\"desktop-application\">\n"
      "  <id> org.example.A </id>\n  <name>A</name>\n"
      "  <launchable type=\"service\">a.service</launchable>\n"
      "  <launchable type=\"desktop-id\">a.desktop</launchable>\n"
      "  <launchable type=\"desktop-id\"><![CDATA[a-extra.desktop]]></launchable>\n"
      "  <provides><id>org.example.Other</id></provides>\n"
      "  <releases><release version=\"2\" timestamp=\"1700000000\"><description><p>x</p></description></release>"
      "<release date=\"2020-01-01\"/></releases>\n"
      "  <description><releases><release version=\"99\"/></releases></description>\n"
      "</component>\n");
  ASSERT_TRUE(component);
  EXPECT_EQ(component->id, "org.example.A");
  EXPECT_EQ(component->desktopLaunchables, (std::vector<std::string>{"a.desktop", "a-extra.desktop"}));
  ASSERT_EQ(component->releases.size(), 1u);  // one without a version, one not the component's
  EXPECT_EQ(component->releases[0].version, "2");
  EXPECT_EQ(component->releases[0].time, 1700000000);
}

TEST(AppStream, RefusesWhatIsNotAWellFormedComponent) {
  std::string deep = "<component>";
  for (size_t i = 0; i < kMaxMetainfoDepth; ++i) deep += "<a>";
  // The root counts as a level: with the limit at 256, the loop adds 255 elements, which makes
  // exactly 256 and must still parse.
  std::string deepEnough = "<component>";
  for (size_t i = 0; i + 1 < kMaxMetainfoDepth; ++i) deepEnough += "<a>";
  for (size_t i = 0; i + 1 < kMaxMetainfoDepth; ++i) deepEnough += "</a>";
  deepEnough += "</component>";
  // One flaw per refused document. The byte E9 opens a multi-byte UTF-8 sequence that the
  // following angle bracket breaks, and nbsp is an HTML entity that XML does not predefine.
  const struct {
    const char* what;
    std::string xml;
    bool parses;
  } cases[] = {
      {"nested to the limit", deepEnough, true},
      {"nested beyond it", deep, false},
      {"another root", "<components><component><id>a</id></component></components>", false},
      {"not UTF-8", "<component><id>caf\xe9</id></component>", false},
      {"truncated", "<component><id>a</id><releases>", false},
      {"an unknown entity", "<component><id>a&nbsp;</id></component>", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parseComponent(c.xml).has_value(), c.parses) << c.what;
}

TEST(AppStream, TellsFromTheRawBytesWhetherAnIdMayBeThere) {
  // Both spellings are listed because a whole ID is compared, without adding or dropping the
  // suffix; org.example.Apps therefore matches neither.
  const std::vector<std::string_view> ids = {"org.example.App", "org.example.App.desktop"};
  // True means only that a match cannot be ruled out, so the truncated and mismatched documents
  // expect it too. An ID under provides counts when the component shows none of its own, but not
  // after a plain org.example.Other. The unclosed quote expects false because it swallows the rest
  // of the text, leaving no ID element the parser could complete.
  const struct {
    const char* xml;
    bool may;
  } cases[] = {
      {"<component><id>org.example.App</id></component>", true},
      {"<component><id>\n  ORG.example.app.desktop \t</id></component>", true},
      {"<component><id type=\"desktop\">org.example.App</id></component>", true},
      {"<component><id a='>'>org.example.App</id></component>", true},
      {"<component><provides><id>org.example.App</id></provides></component>", true},
      // What the parser reads otherwise than the bytes stand.
      {"<component><id>org.example&#46;App</id></component>", true},
      {"<component><id><![CDATA[org.example.App]]></id></component>", true},
      {"<component><id>org.<!-- x -->example.App</id></component>", true},
      {"<component><id>org.example.App\r\nx</id></component>", true},
      {"<component><id\x01>org.example.App</id></component>", true},
      {"<component><id>org.example.App", true},
      {"<component><id>org.example.Other</id><name>org.example.App</name></component>", false},
      {"<component><idx>org.example.App</idx><id/></component>", false},
      {"<component><id>org.example.Apps</id></component>", false},
      {"<component><id>org.example.App</id2></component>", true},
      // The component's own ID decides; later ones are not its.
      {"<component><id>org.example.Other</id><provides><id>org.example.App</id></provides></component>", false},
      {"<component><id/><id>org.example.App</id></component>", true},
      {"<component><id a=\"unclosed>org.example.App</id></component>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(mayHaveId(c.xml, ids), c.may) << c.xml;
  // A NUL in the tag: the bytes after it are no guide to what the parser
  // reads, so that a quote the bytes leave open proves nothing.
  using namespace std::literals;
  // The sv literal carries its length, so the text goes on past the NUL; as a const char* in the
  // table above it would end there. The same open quote without the NUL expects false.
  EXPECT_TRUE(mayHaveId("<component><id\0 a=\"x>org.example.App</id></component>"sv, ids));
}

TEST(AppStream, ReadsThePlainIdOfAComponentFromItsFirstBytes) {
  using namespace std::literals;
  // The texts are views so that one can hold a NUL. In the comment case, the parser takes the
  // first five characters as a whole comment, so org.example.C is a real element and comes first;
  // a scan that looked for a later end mark would wrongly give org.example.A.
  const struct {
    const char* what;
    std::string_view xml;
    std::optional<std::string_view> id;
  } cases[] = {
      {"a real one", "<?xml version=\"1.0\"?>\n<!-- c -->\n<component type=\"desktop\">\n  <id>org.example.A</id>\n</component>\n",
       "org.example.A"},
      {"blanks around it", "<component><id>\n  org.example.A \t</id></component>", "org.example.A"},
      {"after nested elements",
       "<component><name>x</name><provides><id>org.example.P</id></provides><id>org.example.A</id></component>",
       "org.example.A"},
      {"after empty ones", "<component><id/><id> </id><id>org.example.A</id></component>", "org.example.A"},
      {"after one in a comment", "<component><!-- <id>org.example.C</id> --><id>org.example.A</id></component>",
       "org.example.A"},
      {"a comment the parser ends at once",
       "<component><!--><id>org.example.C</id>--><id>org.example.A</id></component>", "org.example.C"},
      {"an instruction the parser ends at once", "<?><component><id>org.example.A</id></component>", "org.example.A"},
      {"after one in an attribute",
       "<component><name a=\"&lt;id>org.example.C&lt;/id>\" b='>'>x</name><id>org.example.A</id></component>",
       "org.example.A"},
      {"with attributes", "<component><id type = 'x>' >org.example.A</id ></component>", "org.example.A"},
      {"before a second component",
       "<component><id>org.example.A</id></component><component><id>org.example.B</id></component>", "org.example.A"},
      {"after an empty first component", "<component/>\n<component><id>org.example.B</id></component>",
       "org.example.B"},
      // What the parser may read otherwise.
      {"CDATA in it", "<component><id><![CDATA[org.example.A]]></id></component>", std::nullopt},
      {"CDATA before it", "<component><p><![CDATA[<id>org.example.C</id>]]></p><id>org.example.A</id></component>",
       std::nullopt},
      {"a declaration", "<!DOCTYPE component><component><id>org.example.A</id></component>", std::nullopt},
      {"a reference", "<component><id>org.example&#46;A</id></component>", std::nullopt},
      {"a comment in it", "<component><id>org.<!-- x -->example.A</id></component>", std::nullopt},
      {"an element in it", "<component><id><b/>org.example.A</id></component>", std::nullopt},
      {"a line end in it", "<component><id>org.example.A\nx</id></component>", std::nullopt},
      {"a NUL before it", "<component><name\0>x</name><id>org.example.A</id></component>"sv, std::nullopt},
      {"a byte order mark", "\xef\xbb\xbf<component><id>org.example.A</id></component>", std::nullopt},
      {"text outside the root", "x<component><id>org.example.A</id></component>", std::nullopt},
      {"only nested IDs", "<component><provides><id>org.example.P</id></provides></component>", std::nullopt},
      {"a tag left open", "<component><name a=\"x></name><id>org.example.A</id></component>", std::nullopt},
      {"a comment left open", "<component><!-- <id>org.example.C</id></component>", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plainComponentId(c.xml), c.id) << c.what;
    if (!c.id) continue;
    // The parser reads the same ID, and a head either shows it or not yet.
    std::optional<Component> parsed = parseComponent(c.xml);
    // Agreement is promised only for documents the parser accepts, so a refused one is not a
    // failure here.
    if (parsed) {
      EXPECT_EQ(parsed->id, *c.id) << c.what;
    }
    bool decided = false;
    // Tries every proper prefix, as if only the head of a file had been read. A cut inside the ID
    // must give nothing: org.exam, returned as an ID, would make a caller pass over the right
    // file.
    for (size_t length = 0; length < c.xml.size(); ++length) {
      std::optional<std::string_view> id = plainComponentId(c.xml.substr(0, length));
      if (id) {
        EXPECT_EQ(*id, *c.id) << c.what << " cut at " << length;
      }
      decided = decided || id.has_value();
    }
    // Some prefix shorter than the document must already show the ID. Without this, code that
    // waited for the last byte would pass the loop above.
    EXPECT_TRUE(decided) << c.what;
  }
  // Since a refused parse is tolerated in the loop, this makes sure the comparison with the parser
  // took place for at least the first case.
  EXPECT_TRUE(parseComponent(cases[0].xml));
}

TEST(AppStream, ReadsAReleasesFile) {
  std::optional<std::vector<Release>> releases =
      parseReleases("<releases><release version=\"1.1\" date=\"2024-02-01\"/><release version=\"1.0\"/></releases>");
  ASSERT_TRUE(releases);
  ASSERT_EQ(releases->size(), 2u);
  EXPECT_EQ((*releases)[0].version, "1.1");
  // A release without a date is kept with an empty time, unlike one without a version, which is
  // dropped.
  EXPECT_FALSE((*releases)[1].time);
  EXPECT_FALSE(parseReleases("<component><releases/></component>"));
}

TEST(AppStream, ReadsDates) {
  // 2000-03-01 is day 11017, which holds only if 2000 is a leap year. 12:30:15 is 43200 + 1800 +
  // 15 = 45015 seconds. An offset is subtracted to reach UTC, so +02:00 takes off 7200 and -01
  // adds 3600; a time without a zone counts as UTC. A space may stand for the T, but -0100 fails
  // for want of its colon, and fields must have their full number of digits.
  const struct {
    const char* date;
    std::optional<int64_t> seconds;
  } cases[] = {
      {"1970-01-01", 0},
      {"2000-03-01", 951868800},
      {"2024-02-29", 1709164800},
      {"2024-02-29T12:30:15Z", 1709164800 + 45015},
      {"2024-02-29T12:30", 1709164800 + 45000},
      {"2024-02-29 12:30:15", 1709164800 + 45015},
      {"2024-02-29T12:30:15+02:00", 1709164800 + 45015 - 7200},
      {"2024-02-29T12:30:15-0100", std::nullopt},
      {"2024-02-29T12:30:15-01", 1709164800 + 45015 + 3600},
      {"2024-13-01", std::nullopt},
      {"2024-1-01", std::nullopt},
      {"24-01-01", std::nullopt},
      {"2024-01-01T25:00", std::nullopt},
      {"2024-01-01X", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseReleaseDate(c.date), c.seconds) << c.date;
}

}  // namespace
}  // namespace drevix::probe
