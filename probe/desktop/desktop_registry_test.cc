// The Linux desktop registry over a copy of the fixture trees (see
// testdata/README.md): which application a query finds, and the path and
// version it answers with.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "probe/desktop/desktop_registry.h"
#include "probe/desktop/dpkg_status.h"
#include "probe/desktop/test_desktop.h"

namespace drevix::probe {
namespace {

using drevix::testing::bytesOf;
using drevix::testing::writeFile;
using testing::DesktopTree;
using testing::entryText;
using testing::makeProgram;
using testing::writeText;

// Marks a value that could not be written. It differs from an absent Answer: here an application
// was found but has no path or no version to show, while std::nullopt means that no application
// was found at all.
constexpr const char* kNone = "<none>";

// Both fields start as kNone, so a failed write needs no handling of its own. The defaulted
// comparison lets EXPECT_EQ compare whole answers, also inside std::optional.
struct Answer {
  std::string path = kNone;
  std::string version = kNone;
  bool operator==(const Answer&) const = default;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Answer. Without it a failed comparison would show the raw bytes of the object instead of its
// path and version.
void PrintTo(const Answer& answer, std::ostream* out) {
  *out << "{path " << answer.path << ", version " << answer.version << "}";
}

// What the registry answers for -b `identifier` and -n `name` (null when
// not given); nothing when no application is found.
std::optional<Answer> query(const DesktopRoots& roots, const char* identifier, const char* name = nullptr) {
  // A null pointer means "not given", while an empty string is a query of its own. The texts are
  // kept in locals because the search takes plain pointers and looks at their bytes until it
  // returns.
  TextPtr identifierText = identifier ? makeText(identifier) : nullptr;
  TextPtr nameText = name ? makeText(name) : nullptr;
  DesktopApplicationPtr application = findDesktopApplication(roots, identifierText.get(), nameText.get());
  if (!application) return std::nullopt;
  Answer answer;
  // The size is part of what is tested: 255 bytes and the terminating NUL fit, one byte more does
  // not. PrintsOnlyOneLineThatFits counts on this number.
  char buffer[256];
  // Path and version are asked for independently, so either can be missing without the other. The
  // path is copied into the answer before the version reuses the buffer.
  if (writeDesktopApplicationPath(*application, buffer, sizeof buffer)) answer.path = buffer;
  if (writeDesktopApplicationVersion(*application, buffer, sizeof buffer)) answer.version = buffer;
  return answer;
}

std::string label(const char* identifier, const char* name) {
  return std::string("-b ") + (identifier ? identifier : "-") + " -n " + (name ? name : "-");
}

// One query and its outcome. A null identifier or name is left out of the query, and an expected
// std::nullopt means that nothing may be found.
struct Case {
  const char* identifier;
  const char* name;
  std::optional<Answer> expected;
};

// GoogleTest makes a new fixture object for each test, and with it a new tree, so files that one
// test writes or removes do not reach the next. Within a test they stay, and later queries see
// them.
class DesktopRegistry : public ::testing::Test {
 protected:
  std::string at(const std::string& relative) const { return tree.path(relative); }
  // A path in the user's data directory, the first one searched. An entry written here therefore
  // takes the place of an entry with the same ID in the distribution's, Flatpak's or snapd's
  // folder.
  std::string home(const std::string& relative) const { return at("home/.local/share/" + relative); }

  void expectAnswers(const std::vector<Case>& cases, const DesktopRoots& roots) {
    // The label names the query in a failure message, since the loop runs many cases from one
    // source line.
    for (const Case& c : cases) EXPECT_EQ(query(roots, c.identifier, c.name), c.expected) << label(c.identifier, c.name);
  }
  void expectAnswers(const std::vector<Case>& cases) { expectAnswers(cases, tree.roots()); }

  // The roots with the distribution's data directory before the Flatpak
  // exports, as when XDG_DATA_DIRS lists them in that order.
  DesktopRoots distributionFirst() const {
    DesktopRoots roots = tree.roots();
    // Only the order changes: usr/share moves ahead of both exports folders. The remaining roots
    // stay as they are, so a different answer comes from the order alone.
    roots.dataDirectories = {at("home/.local/share"), at("usr/share"), at("flatpak-user/exports/share"),
                             at("flatpak/exports/share"), at("snapd/desktop")};
    return roots;
  }

  std::string minesDeployment() const { return at("flatpak/") + testing::kMinesDeployment; }

  DesktopTree tree;
};

TEST_F(DesktopRegistry, AnswersForEachKindOfApplication) {
  // An AppImage integrated into the desktop: Name carries the version.
  const std::string appImage = at("Applications/Tool-2.5.1-x86_64.AppImage");
  // The entry below names this file in TryExec, and an entry whose TryExec program is not found
  // counts as not installed.
  makeProgram(appImage);
  writeText(home("applications/appimagekit_0f3c-Tool.desktop"),
            entryText({"Type=Application", "Name=Tool 2.5.1", "X-AppImage-Old-Name=Tool",
                       "X-AppImage-Version=2.5.1", "TryExec=" + appImage, "Exec=\"" + appImage + "\" %U"}));
  // One row for each kind that makeApplication tells apart. It looks at the snap folder first,
  // then for a Flatpak ID, then for an AppImage version; an entry with none of these is an
  // ordinary one, whose version comes from its package.
  expectAnswers({
      // Flatpak: the active deployment and the deploy record's appdata-version.
      {"org.gnome.Mines", nullptr, Answer{minesDeployment(), "40.1"}},
      // Snap: /snap/NAME/current resolved, and snap.yaml's version.
      {"firefox", nullptr, Answer{at("snap/firefox/3836"), "120.0.1-1"}},
      // AppImage: the file, and X-AppImage-Version.
      {"appimagekit_0f3c-Tool", nullptr, Answer{appImage, "2.5.1"}},
      // Any other entry: its program, and the version of the package that
      // installed it.
      {"htop", nullptr, Answer{at("bin/htop"), "3.2.2"}},
      {"galculator", nullptr, Answer{at("bin/galculator"), "2.1.4"}},
      {"debian-xterm", nullptr, Answer{at("bin/xterm"), "379"}},
  });
  // The distribution's copy of Mines, once it comes first: its package's
  // version, not its metainfo's.
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{at("bin/gnome-mines"), "40.1"}}}, distributionFirst());
  // Without a package, the newest stable release: two share the newest
  // date after the development one, and the first listed of them wins.
  DesktopRoots unpackaged = distributionFirst();
  // With no database path no package can be found, which leaves the component's releases to give
  // the version.
  unpackaged.dpkgDatabase.clear();
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{at("bin/gnome-mines"), "3.31.4.1"}}}, unpackaged);
}

TEST_F(DesktopRegistry, FollowsTheDesktopFileIdRules) {
  // The subfolder becomes part of the ID, kde-konsole.desktop, so the query "konsole" below must
  // find nothing.
  writeText(home("applications/kde/konsole.desktop"), entryText({"Type=Application", "Name=Konsole", "Exec=xterm"}));
  // A user's copy of an entry, with another program, wins over the system's.
  makeProgram(at("bin/my-htop"));
  // Neither this copy nor my-htop belongs to a package, so the expected version is kNone and not
  // the 3.2.2 of the system's htop.
  writeText(home("applications/htop.desktop"), entryText({"Type=Application", "Name=Htop", "Exec=my-htop"}));
  // Hidden=true in the user's folder uninstalls the system's entry.
  writeText(home("applications/galculator.desktop"), entryText({"Type=Application", "Name=Galculator", "Hidden=true"}));
  // A damaged copy does not hide the system's.
  writeText(home("applications/debian-xterm.desktop"), std::string("Name=no group here\n"));
  writeText(home("applications/link.desktop"), entryText({"Type=Link", "Name=Link", "URL=https://example.org/"}));
  // NoDisplay only keeps an entry out of menus. The installed check looks at Type, Hidden and
  // TryExec, so this one is still found.
  writeText(home("applications/quiet.desktop"), entryText({"Type=Application", "Name=Quiet", "NoDisplay=true", "Exec=htop"}));
  // Exec names a program that exists, which shows that the missing TryExec program alone makes the
  // entry count as not installed.
  writeText(home("applications/gone.desktop"),
            entryText({"Type=Application", "Name=Gone", "TryExec=" + at("bin/missing"), "Exec=htop"}));
  writeText(home("applications/untyped.desktop"), entryText({"Name=Untyped", "Exec=htop"}));
  // The search settles on the first file of an ID that parses. The hidden Galculator copy parses,
  // so the system's copy is not reached, by identifier or by name. The damaged xterm copy does not
  // parse, so the next file of that ID is used.
  expectAnswers({
      {"kde-konsole", nullptr, Answer{at("bin/xterm"), kNone}},
      {"konsole", nullptr, std::nullopt},
      {"htop", nullptr, Answer{at("bin/my-htop"), kNone}},
      {"galculator", nullptr, std::nullopt},
      {nullptr, "Galculator", std::nullopt},
      {"debian-xterm", nullptr, Answer{at("bin/xterm"), "379"}},
      {"link", nullptr, std::nullopt},
      {"quiet", nullptr, Answer{at("bin/htop"), kNone}},
      {"gone", nullptr, std::nullopt},
      {"untyped", nullptr, std::nullopt},
      // TryExec=vim, and there is no vim among the programs.
      {"vim", nullptr, std::nullopt},
  });
  // Each query builds its index and looks up programs anew, so the same identifier that just found
  // nothing is found once the program exists.
  makeProgram(at("bin/vim"));
  expectAnswers({{"vim", nullptr, Answer{at("bin/vim"), "9.0.1378"}}});
}

TEST_F(DesktopRegistry, FindsTheProgramAnEntryRuns) {
  // The space in the folder name means that only the quoted form of Exec can name this program.
  makeProgram(at("opt/My App/run"));
  makeProgram(at("opt/tool"));
  const struct {
    std::string exec;
    std::string expected;
  } cases[] = {
      {"htop", at("bin/htop")},
      {"htop --tree %f", at("bin/htop")},
      {"\"" + at("opt/My App/run") + "\" %F", at("opt/My App/run")},
      {"  " + at("opt/tool") + " --x", at("opt/tool")},
      {"\"" + at("opt/tool") + "\"", at("opt/tool")},
      {"\\\"unclosed", kNone},
      {"\"unclosed", kNone},
      {"no-such-program", kNone},
      {"relative/tool", kNone},
      {"", kNone},
  };
  // The same file is rewritten for each case, so the identifier stays the same and only Exec
  // differs. A program that cannot be found costs the answer its path, not the application, unlike
  // a missing TryExec program.
  for (const auto& c : cases) {
    writeText(home("applications/runner.desktop"), entryText({"Type=Application", "Name=Runner", "Exec=" + c.exec}));
    // Without a program to show the entry is still installed.
    EXPECT_EQ(query(tree.roots(), "runner"), (Answer{c.expected, kNone})) << c.exec;
  }
  // TryExec, when given, is the program.
  writeText(home("applications/runner.desktop"),
            entryText({"Type=Application", "Name=Runner", "TryExec=galculator", "Exec=htop"}));
  EXPECT_EQ(query(tree.roots(), "runner"), (Answer{at("bin/galculator"), kNone}));
}

TEST_F(DesktopRegistry, MatchesIdentifiersExactlyFirstThenIgnoringCase) {
  // Two IDs that differ only in case need a file system that tells them apart. The exact pass
  // gives "Tool" and "tool" their own entries. "TOOL" reaches the pass that ignores case, where
  // "T" (0x54) sorts before "t" (0x74), so Tool.desktop and its program htop win.
  writeText(home("applications/Tool.desktop"), entryText({"Type=Application", "Name=Upper Tool", "Exec=htop"}));
  writeText(home("applications/tool.desktop"), entryText({"Type=Application", "Name=Lower Tool", "Exec=xterm"}));
  // A component whose ID differs from its entry's, and an older one whose ID
  // ends in .desktop.
  writeText(home("metainfo/org.example.Viewer.metainfo.xml"),
            "<component type=\"desktop-application\"><id>org.example.Viewer</id>"
            "<launchable type=\"desktop-id\">viewer.desktop</launchable>"
            "<releases><release version=\"7.1\" date=\"2024-05-01\"/></releases></component>");
  // The entry's ID is not the component's, so it can be reached from org.example.Viewer only
  // through the launchable. The component found on the way also supplies the version 7.1.
  writeText(home("applications/viewer.desktop"), entryText({"Type=Application", "Name=Viewer", "Exec=galculator"}));
  writeText(home("appdata/org.example.Old.appdata.xml"),
            "<component><id>org.example.Old.desktop</id>"
            "<launchable type=\"desktop-id\">old-viewer.desktop</launchable></component>");
  writeText(home("applications/old-viewer.desktop"), entryText({"Type=Application", "Name=Old", "Exec=htop"}));
  // An entry that names its Flatpak, though its ID is another.
  writeText(home("applications/minesweeper.desktop"),
            entryText({"Type=Application", "Name=Minesweeper", "X-Flatpak=org.example.Sweeper", "Exec=htop"}));
  // The key file reader takes blanks around the "=".
  writeText(home("applications/spaced.desktop"),
            entryText({"Type=Application", "Name=Spaced", "X-Flatpak \t= org.example.Spaced", "Exec=htop"}));
  // "tool.desktop" already has the suffix and gets no second one. "HTOP.Desktop" has it only when
  // case is ignored, so the exact pass looks for HTOP.Desktop.desktop and misses. The X-Flatpak
  // entries count as Flatpaks, and as no installation holds those applications they have no path,
  // although Exec names a program that exists. An empty identifier looks for ".desktop" and finds
  // nothing.
  expectAnswers({
      {"tool", nullptr, Answer{at("bin/xterm"), kNone}},
      {"Tool", nullptr, Answer{at("bin/htop"), kNone}},
      // Neither is spelled so: the first ignoring case, in byte order.
      {"TOOL", nullptr, Answer{at("bin/htop"), kNone}},
      {"tool.desktop", nullptr, Answer{at("bin/xterm"), kNone}},
      {"HTOP.Desktop", nullptr, Answer{at("bin/htop"), "3.2.2"}},
      {"org.example.Viewer", nullptr, Answer{at("bin/galculator"), "7.1"}},
      {"ORG.EXAMPLE.VIEWER", nullptr, Answer{at("bin/galculator"), "7.1"}},
      {"org.example.Old", nullptr, Answer{at("bin/htop"), kNone}},
      {"org.example.Sweeper", nullptr, Answer{kNone, kNone}},
      {"org.example.sweeper", nullptr, Answer{kNone, kNone}},
      {"org.example.Spaced", nullptr, Answer{kNone, kNone}},
      {"FireFox", nullptr, Answer{at("snap/firefox/3836"), "120.0.1-1"}},
      {"firefox_firefox", nullptr, Answer{at("snap/firefox/3836"), "120.0.1-1"}},
      {"org.example", nullptr, std::nullopt},
      {"", nullptr, std::nullopt},
      {nullptr, nullptr, std::nullopt},
  });
}

TEST_F(DesktopRegistry, MatchesTheUntranslatedNameAndBothTogether) {
  const std::string appImage = at("Applications/Tool-2.5.1-x86_64.AppImage");
  makeProgram(appImage);
  writeText(home("applications/appimagekit_0f3c-Tool.desktop"),
            entryText({"Type=Application", "Name=Tool 2.5.1", "X-AppImage-Old-Name=Tool",
                       "X-AppImage-Version=2.5.1", "TryExec=" + appImage, "Exec=" + appImage}));
  // In the file the leading blank is written as the escape \s, so the raw bytes do not contain the
  // name as it is asked for. The look at the raw bytes must let the entry through all the same, or
  // the parsed name would not be compared at all.
  writeText(home("applications/spaced.desktop"),
            entryText({"Type=Application", "Name=\\sLeading Space", "Name[de]=Mit Leerzeichen", "Exec=htop"}));
  // Written out as plain text to put blanks before a key and around the equals sign; both lines
  // must still be read as Type and Name.
  writeText(home("applications/spaced-key.desktop"), "[Desktop Entry]\n  Type=Application\nName =  Spaced Key\nExec=htop\n");
  writeText(home("applications/old-name.desktop"),
            entryText({"Type=Application", "Name=New Name", "X-AppImage-Old-Name=Old Name", "Exec=htop"}));
  // With both given, the identifier chooses the entry and the name must match that same entry.
  // "htop" with "Mines" therefore finds nothing, though each alone finds an application. The whole
  // name is compared: "Min" does not match Mines, nor "Firefox" the snap called Firefox Web
  // Browser.
  expectAnswers({
      {nullptr, "Mines", Answer{minesDeployment(), "40.1"}},
      {nullptr, "mINES", Answer{minesDeployment(), "40.1"}},
      {nullptr, "Minen", std::nullopt},  // the German name
      {nullptr, "Min", std::nullopt},
      {nullptr, "Firefox Web Browser", Answer{at("snap/firefox/3836"), "120.0.1-1"}},
      {nullptr, "Tool", Answer{appImage, "2.5.1"}},
      {nullptr, "tool 2.5.1", Answer{appImage, "2.5.1"}},
      {nullptr, " leading space", Answer{at("bin/htop"), kNone}},
      {nullptr, "Mit Leerzeichen", std::nullopt},
      {nullptr, "spaced key", Answer{at("bin/htop"), kNone}},
      // X-AppImage-Old-Name counts only for an AppImage's entry.
      {nullptr, "Old Name", std::nullopt},
      {"htop", "HTOP", Answer{at("bin/htop"), "3.2.2"}},
      {"htop", "Mines", std::nullopt},
      {"org.gnome.Mines", "Mines", Answer{minesDeployment(), "40.1"}},
      {"firefox", "Firefox Web Browser", Answer{at("snap/firefox/3836"), "120.0.1-1"}},
      {"firefox", "Firefox", std::nullopt},
  });
}

TEST_F(DesktopRegistry, PrefersTheDataDirectoryThatComesFirst) {
  // By default the Flatpak's exports come before the distribution's folder.
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{minesDeployment(), "40.1"}}});
  // The order changes the kind of application too: the distribution's copy is no Flatpak, so the
  // answer is a program instead of a deployment folder.
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{at("bin/gnome-mines"), "40.1"}}}, distributionFirst());
  // A user's own copy comes before both; no package installed it.
  writeText(home("applications/org.gnome.Mines.desktop"),
            entryText({"Type=Application", "Name=Mines", "Exec=xterm"}));
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{at("bin/xterm"), "3.31.4.1"}}});
}

TEST_F(DesktopRegistry, ChoosesTheNewestRelease) {
  // A timestamp outranks the date of the same release: 1700000000 lies in November 2023 and beats
  // 2023-01-01, although that release is also dated 2001. Zones count as well: 10:00+02:00 is
  // 08:00 UTC, earlier than 09:00Z, so "b" is newer. Version numbers are not compared: of 9 and 10
  // without dates, the first listed wins.
  const struct {
    const char* what;
    std::string releases;
    std::string external;
    const char* expected;
  } cases[] = {
      {"greatest timestamp", "<release version=\"1\" timestamp=\"100\"/><release version=\"2\" timestamp=\"300\"/>"
                             "<release version=\"3\" timestamp=\"200\"/>", "", "2"},
      {"timestamp before date", "<release version=\"1\" timestamp=\"1700000000\" date=\"2001-01-01\"/>"
                                "<release version=\"2\" date=\"2023-01-01\"/>", "", "1"},
      {"greatest date", "<release version=\"1.0\" date=\"2020-01-01\"/><release version=\"1.1\" date=\"2021-06-30\"/>",
       "", "1.1"},
      {"dates with times and zones", "<release version=\"a\" date=\"2024-01-01T10:00:00+02:00\"/>"
                                     "<release version=\"b\" date=\"2024-01-01T09:00:00Z\"/>", "", "b"},
      {"first listed without dates", "<release version=\"9\"/><release version=\"10\"/>", "", "9"},
      {"a release with a time beats one without", "<release version=\"x\"/><release version=\"y\" date=\"2000-01-01\"/>",
       "", "y"},
      {"damaged times count as none", "<release version=\"p\" date=\"yesterday\" timestamp=\"-5\"/>"
                                      "<release version=\"q\" date=\"1999-12-31\"/>", "", "q"},
      {"a release without version is passed over", "<release date=\"2030-01-01\"/><release version=\"5\"/>", "", "5"},
      {"external releases", "", "<releases><release version=\"4.2\" timestamp=\"500\"/></releases>", "4.2"},
      {"inline and external", "<release version=\"4.1\" timestamp=\"400\"/>",
       "<releases><release version=\"4.2\" timestamp=\"500\"/></releases>", "4.2"},
      {"development releases are passed over",
       "<release version=\"2.0~beta\" date=\"2024-05-01\" type=\"development\"/>"
       "<release version=\"1.9.1\" date=\"2024-04-01\" type=\" snapshot \"/>"
       "<release version=\"1.9\" date=\"2024-03-01\" type=\"stable\"/><release version=\"1.8\" date=\"2024-02-01\"/>",
       "", "1.9"},
      {"only development releases", "<release version=\"3.0~alpha\" type=\"development\"/>", "", kNone},
      {"external development releases",
       "<release version=\"1.0\" timestamp=\"400\"/>",
       "<releases><release version=\"1.1~rc1\" timestamp=\"500\" type=\"development\"/></releases>", "1.0"},
      {"no releases", "", "", kNone},
  };
  writeText(home("applications/versioned.desktop"), entryText({"Type=Application", "Name=Versioned", "Exec=htop"}));
  for (const auto& c : cases) {
    writeText(home("metainfo/versioned.metainfo.xml"),
              "<component><id>versioned</id><releases>" + c.releases + "</releases></component>");
    if (c.external.empty()) {
      // Removes what an earlier case may have left, since its external releases would otherwise
      // count in this case too. In the first case there is nothing to remove, so the result is not
      // checked.
      unlink(home("metainfo/releases/versioned.releases.xml").c_str());
    } else {
      writeText(home("metainfo/releases/versioned.releases.xml"), c.external);
    }
    // The program is the same in every case, so a mismatch points at the choice of release.
    EXPECT_EQ(query(tree.roots(), "versioned"), (Answer{at("bin/htop"), c.expected})) << c.what;
  }
}

TEST_F(DesktopRegistry, FindsAComponentByItsLaunchableWhateverItsFileIsCalled) {
  // The metainfo file below is named after the component, not after this entry, so its name does
  // not lead from editor.desktop to it.
  writeText(home("applications/editor.desktop"), entryText({"Type=Application", "Name=Editor", "Exec=htop"}));
  writeText(home("metainfo/org.example.Editor.metainfo.xml"),
            "<component><id>org.example.Editor</id><launchable type=\"desktop-id\">editor.desktop</launchable>"
            "<releases><release version=\"3.0\"/></releases></component>");
  // Mentions the entry, but launches another.
  writeText(home("metainfo/aaa.metainfo.xml"),
            "<component><id>aaa</id><launchable type=\"desktop-id\">other.desktop</launchable>"
            "<description>Like editor.desktop</description><releases><release version=\"9\"/></releases></component>");
  // A search by name hands over no component, so the version has to be traced from the entry to
  // the metainfo that launches it. An answer of 9 would mean that the mere mention in
  // aaa.metainfo.xml was enough.
  expectAnswers({{nullptr, "Editor", Answer{at("bin/htop"), "3.0"}}});
}

TEST_F(DesktopRegistry, ReadsAFlatpakVersionFromItsMetainfoWhenTheRecordHasNone) {
  const std::string record = minesDeployment() + "/deploy";
  // The record is well formed but holds only a name and no appdata-version, so the version must
  // come from the metainfo. The damaged and the missing record below must lead to the same answer.
  writeFile(record, testing::deployRecord("flathub", "5d2e", 0, {{"appdata-name", "Mines"}}));
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{minesDeployment(), "3.31.4.1"}}});
  writeFile(record, bytesOf("damaged"));
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{minesDeployment(), "3.31.4.1"}}});
  unlink(record.c_str());
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{minesDeployment(), "3.31.4.1"}}});
}

TEST_F(DesktopRegistry, FindsAFlatpakInAnyInstallationByItsId) {
  // The entry is in the user's folder, the application in the system's
  // installation; the user's installation is searched first and lacks it.
  unlink(at("flatpak/exports/share/applications/org.gnome.Mines.desktop").c_str());
  // With both copies of the entry gone, the ID org.gnome.Mines.desktop no longer exists. The
  // application can then be found only through the X-Flatpak key of minesweeper.desktop.
  unlink(at("usr/share/applications/org.gnome.Mines.desktop").c_str());
  writeText(home("applications/minesweeper.desktop"),
            entryText({"Type=Application", "Name=Minesweeper", "X-Flatpak=org.gnome.Mines", "Exec=flatpak run x"}));
  // Gives the user's installation an empty app folder, so that it is there to be searched and the
  // search has to go on to the system's.
  std::filesystem::create_directories(at("flatpak-user/app"));
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{minesDeployment(), "40.1"}}});
}

TEST_F(DesktopRegistry, PrintsOnlyOneLineThatFits) {
  // With the terminating NUL this fills the 256-byte buffer of query exactly.
  const std::string fits(255, '7');
  const struct {
    std::string version;
    const char* expected;
  } cases[] = {
      {fits, fits.c_str()},
      {fits + "7", kNone},
      {"1.0&#10;rm -rf", kNone},
      {"1.0&#9;tabbed", kNone},
  };
  writeText(home("applications/long.desktop"), entryText({"Type=Application", "Name=Long", "Exec=htop"}));
  for (const auto& c : cases) {
    // The character references &#10; and &#9; turn into a line feed and a tab only when the XML is
    // read, so the control characters end up in the version itself.
    writeText(home("metainfo/long.metainfo.xml"),
              "<component><id>long</id><releases><release version=\"" + c.version + "\"/></releases></component>");
    // The message gives the length, since the long versions would be unreadable there.
    EXPECT_EQ(query(tree.roots(), "long"), (Answer{at("bin/htop"), c.expected})) << c.version.size();
  }
  // A program path of 256 bytes is not printed either.
  std::string folder = at("p");
  // Grows the folder to 240 bytes in steps of at most 100, because a single file name may not be
  // longer than 255 bytes on Linux. From 30 bytes the sizes are 131 and 232; the last step then
  // adds a slash and 240 - 232 - 1 = 7 letters.
  while (folder.size() < 240) {
    const size_t length = std::min<size_t>(100, 240 - folder.size() - 1);
    folder.append(1, '/').append(length, 'd');
  }
  std::string program = folder;
  // A slash and 254 - 240 = 14 letters bring the path to 255 bytes.
  program.append(1, '/').append(254 - folder.size(), 'x');
  // The two checks below mean something only at exactly this length, so the test stops here if the
  // arithmetic is off.
  ASSERT_EQ(program.size(), 255u);
  makeProgram(program);
  // The longer program exists as well, so its missing path can only be due to the length.
  makeProgram(program + "y");
  writeText(home("applications/long.desktop"), entryText({"Type=Application", "Name=Long", "Exec=" + program}));
  EXPECT_EQ(query(tree.roots(), "long")->path, program);
  writeText(home("applications/long.desktop"), entryText({"Type=Application", "Name=Long", "Exec=" + program + "y"}));
  EXPECT_EQ(query(tree.roots(), "long")->path, kNone);
}

// Each broken file or folder is passed over: the query still ends, and the
// applications around it are still found.
TEST_F(DesktopRegistry, PassesOverBrokenData) {
  const std::string applications = home("applications/");
  // The length is given because the text contains NUL bytes, which would otherwise end it. The
  // literal is split after \x7f since the E that follows would be read as another hex digit.
  writeText(applications + "binary.desktop", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10));
  writeText(applications + "latin1.desktop", entryText({"Type=Application", "Name=Caf\xe9", "Exec=htop"}));
  // The entry is valid apart from its size: the 256 KiB comment takes it past the limit up to
  // which entries are read.
  writeText(applications + "huge.desktop",
            entryText({"Type=Application", "Name=Huge", "Exec=htop", "Comment=" + std::string(256 * 1024, 'h')}));
  std::string withNul = entryText({"Type=Application", "Name=N@l", "Exec=htop"});
  // The NUL is put in afterwards because one inside the literal would cut the text short when it
  // becomes a string.
  withNul[withNul.find('@')] = '\0';
  writeText(applications + "nul.desktop", withNul);
  // Opening a FIFO for reading blocks until a writer comes, and none does here. If the search
  // opened it like a regular file, the query would hang instead of failing.
  ASSERT_EQ(mkfifo((applications + "fifo.desktop").c_str(), 0644), 0);
  // The link leads back to its own folder. Following it would give deep.desktop further IDs,
  // loop-deep and loop-loop-deep, which the queries below expect to be unknown.
  ASSERT_EQ(symlink(".", (applications + "loop").c_str()), 0);
  ASSERT_EQ(symlink("nowhere.desktop", (applications + "dangling.desktop").c_str()), 0);
  // A link to itself cannot be resolved; the system gives up with an error, and the name must
  // count as no file.
  ASSERT_EQ(symlink("self.desktop", (applications + "self.desktop").c_str()), 0);
  writeText(applications + "deep.desktop", entryText({"Type=Application", "Name=Deep", "Exec=htop"}));
  std::string nested;
  // The elements are never closed, and a parser that calls itself for each level could run out of
  // stack on them. The entry deep.desktop must still be found, only without a version.
  for (int i = 0; i < 100000; ++i) nested += "<a>";
  writeText(home("metainfo/deep.metainfo.xml"), "<component><id>deep</id>" + nested);
  writeText(applications + "broken-meta.desktop", entryText({"Type=Application", "Name=Broken", "Exec=htop"}));
  // Ends in the middle of a tag, as a file does that was written only in part.
  writeText(home("metainfo/broken-meta.metainfo.xml"), std::string("<component><id>broken-meta</id><releases><rel"));
  writeText(applications + "latin1-meta.desktop", entryText({"Type=Application", "Name=Latin", "Exec=htop"}));
  // A byte that is not UTF-8 spoils the whole metainfo file, so release 1 is not answered. In a
  // desktop entry the same byte costs only the name.
  writeText(home("metainfo/latin1-meta.metainfo.xml"),
            std::string("<component><id>latin1-meta</id><name>Caf\xe9</name><releases><release version=\"1\"/>"
                        "</releases></component>"));
  writeText(applications + "huge-meta.desktop", entryText({"Type=Application", "Name=Big", "Exec=htop"}));
  // The release stands before the 9 MiB description, so an answer of 1 would show that the start
  // of a file over the size limit had been used.
  writeText(home("metainfo/huge-meta.metainfo.xml"),
            "<component><id>huge-meta</id><releases><release version=\"1\"/></releases><description>" +
                std::string(9 << 20, 'x') + "</description></component>");
  // A snap whose snap.yaml is nested too deep for a recursive reader.
  std::filesystem::create_directories(at("snap/deep/1/meta"));
  // The target is relative to the folder of the link, so "current" leads to snap/deep/1, which is
  // the path expected below.
  ASSERT_EQ(symlink("1", at("snap/deep/current").c_str()), 0);
  // The version comes after 100000 open brackets, so it cannot be reached without getting past
  // them. The snap keeps its path, which does not depend on this file.
  writeText(at("snap/deep/1/meta/snap.yaml"), "name: deep\nspec: " + std::string(100000, '[') + "\nversion: 1\n");
  writeText(at("snapd/desktop/applications/deep_deep.desktop"), entryText({"Type=Application", "Name=Deep Snap"}));

  // The queries for broken files come first; those at the end show that sound entries, snaps and
  // Flatpaks in the same tree are still found. The name asked for in UTF-8 must not match the
  // Latin-1 bytes of latin1.desktop.
  expectAnswers({
      {"binary", nullptr, std::nullopt},
      {"nul", nullptr, Answer{at("bin/htop"), kNone}},  // GLib ends the value at the NUL
      {"huge", nullptr, std::nullopt},
      {"fifo", nullptr, std::nullopt},
      {"dangling", nullptr, std::nullopt},
      {"self", nullptr, std::nullopt},
      {"loop-deep", nullptr, std::nullopt},
      {"loop-loop-deep", nullptr, std::nullopt},
      // A name that is not UTF-8 is no name; the rest of the entry stands.
      {"latin1", nullptr, Answer{at("bin/htop"), kNone}},
      {nullptr, "Caf\xc3\xa9", std::nullopt},
      {"deep", nullptr, Answer{at("bin/htop"), kNone}},
      {"broken-meta", nullptr, Answer{at("bin/htop"), kNone}},
      {"latin1-meta", nullptr, Answer{at("bin/htop"), kNone}},
      {"huge-meta", nullptr, Answer{at("bin/htop"), kNone}},
      {"deep_deep", nullptr, Answer{at("snap/deep/1"), kNone}},
      // And everything else is still there.
      {"htop", nullptr, Answer{at("bin/htop"), "3.2.2"}},
      {"firefox", nullptr, Answer{at("snap/firefox/3836"), "120.0.1-1"}},
      {nullptr, "Mines", Answer{minesDeployment(), "40.1"}},
      {nullptr, "No Such Application", std::nullopt},
  });
}

TEST_F(DesktopRegistry, PassesOverFoldersItCannotRead) {
  writeText(home("applications/private/secret.desktop"), entryText({"Type=Application", "Name=Secret", "Exec=htop"}));
  writeText(home("applications/unreadable.desktop"), entryText({"Type=Application", "Name=Unreadable", "Exec=htop"}));
  // The two cases fail at different points: this folder cannot be listed, so its entry gets no ID,
  // while unreadable.desktop below is listed but cannot be opened.
  ASSERT_EQ(chmod(home("applications/private").c_str(), 0), 0);
  ASSERT_EQ(chmod(home("applications/unreadable.desktop").c_str(), 0), 0);
  // The other user must be able to enter the top folder. Otherwise htop would not be found either,
  // and the test would fail for the wrong reason.
  ASSERT_EQ(chmod(tree.dir.path().c_str(), 0755), 0);
  const DesktopRoots roots = tree.roots();
  // Permissions do not stop the superuser: the checks run as nobody.
  const int result = drevix::testing::asNobody([&] {
    // The numbers tell the failures apart: 1 means that something unreadable was found, 2 that the
    // readable htop was lost.
    if (query(roots, "private-secret") || query(roots, "unreadable") || query(roots, nullptr, "Secret")) return 1;
    std::optional<Answer> htop = query(roots, "htop");
    return htop && htop->path == at("bin/htop") ? 0 : 2;
  });
  // Without the change of user the permissions may not have applied, so the test is skipped rather
  // than passed.
  if (result == -1) GTEST_SKIP() << "cannot run as nobody here (needs root)";
  EXPECT_EQ(result, 0);
}

// The dpkg database of the tree: its lists name the tree's files.
TEST_F(DesktopRegistry, AnswersWithTheVersionOfThePackageThatInstalledTheEntryElseTheProgram) {
  const std::string usr = at("usr/share/");
  // The entry of a package to be removed, with metainfo of its own whose
  // newest releases are development ones.
  writeText(usr + "applications/org.xfce.mousepad.desktop", entryText({"Type=Application", "Name=Mousepad", "Exec=htop"}));
  // The stable 0.5.9 is the oldest of the three releases. It is the right answer as long as the
  // package does not count, because the two newer ones are a development release and a snapshot.
  writeText(usr + "metainfo/org.xfce.mousepad.appdata.xml",
            "<component type=\"desktop-application\"><id>org.xfce.mousepad</id>"
            "<launchable type=\"desktop-id\">org.xfce.mousepad.desktop</launchable><releases>"
            "<release version=\"0.6.0\" date=\"2023-05-01\" type=\"development\"/>"
            "<release version=\"0.5.99\" date=\"2023-04-01\" type=\"snapshot\"/>"
            "<release version=\"0.5.9\" date=\"2022-07-01\"/></releases></component>");
  // Entries that no package installed, whose programs a package did.
  makeProgram(at("usr/bin/xterm"));
  // The lists of the database name files below usr/, while the tree's other programs are in bin/,
  // so the programs that a package is to account for are made at the listed paths.
  makeProgram(at("usr/lib/x86_64-linux-gnu/glib-2.0/gio-launch-desktop"));
  writeText(home("applications/my-terminal.desktop"),
            entryText({"Type=Application", "Name=My Terminal", "Exec=" + at("usr/bin/xterm") + " -fa Mono"}));
  writeText(usr + "applications/launcher.desktop",
            entryText({"Type=Application", "Name=Launcher",
                       "Exec=" + at("usr/lib/x86_64-linux-gnu/glib-2.0/gio-launch-desktop")}));
  // An entry one package installed, running a program another did.
  makeProgram(at("usr/bin/htop"));
  writeText(usr + "applications/debian-uxterm.desktop",
            entryText({"Type=Application", "Name=UXTerm", "Exec=" + at("usr/bin/htop")}));
  // An entry in the user's folder that a list claims: no package installs
  // there.
  writeText(home("applications/claimed.desktop"), entryText({"Type=Application", "Name=Claimed", "Exec=true"}));
  // Gives the claimed entry another source for its version: 0.9 shows that the claim was ignored,
  // while 2.1.4 would be the version of the package whose list makes it.
  writeText(home("metainfo/claimed.metainfo.xml"),
            "<component><id>claimed</id><releases><release version=\"0.9\"/></releases></component>");
  const std::string list = at("var/lib/dpkg/info/galculator.list");
  const drevix::testing::Bytes listed = drevix::testing::readFile(list);
  // The line is added to the list, not written in its place, so the files of galculator itself
  // stay listed.
  writeText(list, std::string(listed.begin(), listed.end()) + home("applications/claimed.desktop") + "\n");
  // For debian-uxterm the entry and its program belong to different packages, and 379 shows that
  // the entry's package is asked first. The program "true" of the claimed entry is not in the
  // tree, hence no path.
  expectAnswers({
      {"org.xfce.mousepad", nullptr, Answer{at("bin/htop"), "0.5.9"}},
      {"my-terminal", nullptr, Answer{at("usr/bin/xterm"), "379"}},
      {"launcher", nullptr, Answer{at("usr/lib/x86_64-linux-gnu/glib-2.0/gio-launch-desktop"), "2.74.6"}},
      {"debian-uxterm", nullptr, Answer{at("usr/bin/htop"), "379"}},
      {"claimed", nullptr, Answer{kNone, "0.9"}},
  });
  // Once the package is installed again, its version counts.
  const std::string status = at("var/lib/dpkg/status");
  const drevix::testing::Bytes bytes = drevix::testing::readFile(status);
  std::string text(bytes.begin(), bytes.end());
  // 30 is the length of the text searched for; a different count would leave part of it or eat
  // into the next line. If the fixture no longer had that text, replace would throw instead of
  // changing nothing. A package on hold is still installed, so it counts.
  text.replace(text.find("Status: deinstall ok installed"), 30, "Status: hold ok installed");
  writeText(status, text);
  expectAnswers({{"org.xfce.mousepad", nullptr, Answer{at("bin/htop"), "0.5.10"}}});
  // Debian's form is [epoch:]version[-revision], and only the middle part is answered:
  // 1:0.5.8-1+b2 gives 0.5.8, as 0.5.10-2 gave 0.5.10. The new version is lower than before, so
  // the answer follows the database and is not the highest version seen.
  text.replace(text.find("Version: 0.5.10-2"), 17, "Version: 1:0.5.8-1+b2");
  writeText(status, text);
  expectAnswers({{"org.xfce.mousepad", nullptr, Answer{at("bin/htop"), "0.5.8"}}});
}

// A package database that cannot be read, or is damaged, is as none: the
// metainfo answers.
TEST_F(DesktopRegistry, PassesOverADamagedPackageDatabase) {
  const std::string status = at("var/lib/dpkg/status");
  const drevix::testing::Bytes fixture = drevix::testing::readFile(status);
  const std::string intact(fixture.begin(), fixture.end());
  // Ends without a line end, so that cases can append to the version or leave the file cut off
  // there. The version itself reads as 40.1 once the epoch 1 and the revision 1 are taken off.
  const std::string mines = "Package: gnome-mines\nStatus: install ok installed\nVersion: 1:40.1-1";
  const struct {
    const char* what;
    std::string status;
    const char* version;
  } cases[] = {
      {"intact", intact, "40.1"},
      {"no final line end, binary bytes before", std::string("\0\xff\n\x9b", 4) + "\n\n" + mines, "40.1"},
      {"a Version without a value", "Package: gnome-mines\nStatus: install ok installed\nVersion:\n", "3.31.4.1"},
      {"a Version that is no version", mines + " \x9b\n", "3.31.4.1"},
      {"a Version with a line end escaped", "Package: gnome-mines\nStatus: install ok installed\nVersion: 1\\n2\n",
       "3.31.4.1"},
      {"empty", "", "3.31.4.1"},
  };
  for (const auto& c : cases) {
    writeText(status, c.status);
    // The distribution's entry has to come first here; the Flatpak's would not take its version
    // from the package database.
    expectAnswers({{"org.gnome.Mines", nullptr, Answer{at("bin/gnome-mines"), c.version}}}, distributionFirst());
  }
  // Larger than any status file: not read at all.
  ASSERT_EQ(truncate(status.c_str(), static_cast<off_t>(kMaxDpkgStatusSize) + 1), 0);
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{at("bin/gnome-mines"), "3.31.4.1"}}}, distributionFirst());
  // mkfifo fails when the name is already taken, so the oversized file has to go first. The FIFO
  // then checks that the query does not wait for a writer.
  std::filesystem::remove(status);
  ASSERT_EQ(mkfifo(status.c_str(), 0644), 0);
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{at("bin/gnome-mines"), "3.31.4.1"}}}, distributionFirst());
  std::filesystem::remove_all(at("var/lib/dpkg"));
  expectAnswers({{"org.gnome.Mines", nullptr, Answer{at("bin/gnome-mines"), "3.31.4.1"}}}, distributionFirst());
}

// A component is found by its ID whatever its metainfo file is called, in
// metainfo/ or the older appdata/.
TEST_F(DesktopRegistry, FindsAComponentByItsIdInAnyMetainfoFile) {
  writeText(home("applications/acme-tool.desktop"), entryText({"Type=Application", "Name=Acme Tool", "Exec=htop"}));
  // The file is named after the entry while the query asks for com.acme.Tool, so only its content
  // can lead there. The ID stands on a line of its own, and the blanks and line ends around it
  // must not count.
  writeText(home("metainfo/acme-tool.metainfo.xml"),
            "<?xml version=\"1.0\"?>\n<component type=\"desktop-application\">\n  <id>\n    com.acme.Tool\n  </id>\n"
            "  <launchable type=\"desktop-id\">acme-tool.desktop</launchable>\n"
            "  <releases><release version=\"2.3\" date=\"2024-02-01\"/></releases>\n</component>\n");
  writeText(home("applications/legacy.desktop"), entryText({"Type=Application", "Name=Legacy", "Exec=htop"}));
  // The file name matches neither the component nor its entry, and the ID is wrapped in a CDATA
  // section, so a plain search for the text between the tags would not give the bare ID.
  writeText(home("appdata/old-name.appdata.xml"),
            "<component><id type=\"desktop\"><![CDATA[org.example.Legacy]]></id>"
            "<launchable type=\"desktop-id\">legacy.desktop</launchable>"
            "<releases><release version=\"1.1\"/></releases></component>");
  // Names the ID, but as another component's.
  writeText(home("metainfo/plugin.metainfo.xml"),
            "<component type=\"addon\"><id>com.acme.Plugin</id><extends>com.acme.Tool</extends>"
            "<provides><id>org.example.Provided</id></provides>"
            "<launchable type=\"desktop-id\">legacy.desktop</launchable></component>");
  // Its ID past the first bytes a search reads of each file.
  writeText(home("applications/late.desktop"), entryText({"Type=Application", "Name=Late", "Exec=htop"}));
  // The padding is in two places, in a comment before the component and as blanks inside it, so
  // the ID comes more than 20000 bytes into the file.
  writeText(home("metainfo/late.metainfo.xml"),
            "<?xml version=\"1.0\"?>\n<!-- " + std::string(10000, 'x') + " -->\n<component><name>Late</name>" +
                std::string(10000, ' ') +
                "<id>org.example.Late</id><launchable type=\"desktop-id\">late.desktop</launchable>"
                "<releases><release version=\"3.0\"/></releases></component>");
  // The suffix .desktop may be added to a component's ID in the query. An ID inside <provides> is
  // not the component's own: if it counted, org.example.Provided would lead to legacy.desktop. The
  // start of an ID, com.acme, is not enough either.
  expectAnswers({
      {"org.example.Late", nullptr, Answer{at("bin/htop"), "3.0"}},
      {"com.acme.Tool", nullptr, Answer{at("bin/htop"), "2.3"}},
      {"COM.ACME.tool", nullptr, Answer{at("bin/htop"), "2.3"}},
      {"com.acme.Tool.desktop", nullptr, Answer{at("bin/htop"), "2.3"}},
      {"org.example.Legacy", nullptr, Answer{at("bin/htop"), "1.1"}},
      {"org.example.Provided", nullptr, std::nullopt},
      {"com.acme", nullptr, std::nullopt},
  });
}

}  // namespace
}  // namespace drevix::probe
