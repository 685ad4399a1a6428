/*
 * Checks how desktop entries are read, from a file on disk and from text built in the tests. The
 * cases separate three outcomes: a value that is read, a key that counts as absent while the rest
 * of the entry stands, and input that gives no entry at all.
 */
#include "probe/desktop/desktop_entry.h"

#include <gtest/gtest.h>

#include <string>

#include "probe/desktop/test_desktop.h"

namespace drevix::probe {
namespace {

using testing::entryText;

TEST(DesktopEntry, ReadsTheKeysOfARealEntry) {
  std::optional<DesktopEntry> entry =
      readDesktopEntry(testing::testdataPath() + "/usr/share/applications/vim.desktop");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->type, "Application");
  EXPECT_EQ(entry->name, "Vim");  // not one of its many translations
  EXPECT_EQ(entry->tryExec, "vim");
  EXPECT_EQ(entry->exec, "vim %F");
  EXPECT_FALSE(entry->hidden);
  EXPECT_FALSE(entry->flatpakId);
}

TEST(DesktopEntry, UndoesEscapesAndReadsTheGroupOnly) {
  std::optional<DesktopEntry> entry = parseDesktopEntry(
      "# a comment\n[Desktop Entry]\nName=\\sTwo\\tTabs\\\\\nName[de]=Zwei\nHidden=true\n"
      "X-Flatpak=org.example.A\nX-AppImage-Version=1.2\nX-AppImage-Old-Name=A\n"
      "[Desktop Action new]\nExec=other\nType=Other\n");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->name, " Two\tTabs\\");
  EXPECT_TRUE(entry->hidden);
  EXPECT_EQ(entry->flatpakId, "org.example.A");
  EXPECT_EQ(entry->appImageVersion, "1.2");
  EXPECT_EQ(entry->appImageOldName, "A");
  EXPECT_FALSE(entry->exec);
  EXPECT_FALSE(entry->type);
}

TEST(DesktopEntry, TakesValuesThatAreNotUtf8OrBooleansAsAbsent) {
  // The bad values are followed by a good Exec, to show that one unreadable key does not cost the
  // whole entry.
  std::optional<DesktopEntry> entry = parseDesktopEntry(entryText({"Name=Caf\xe9", "Hidden=maybe", "Exec=x"}));
  ASSERT_TRUE(entry);
  EXPECT_FALSE(entry->name);
  EXPECT_FALSE(entry->hidden);
  EXPECT_EQ(entry->exec, "x");
}

TEST(DesktopEntry, IsNoEntryWithoutItsGroupOrAsOtherText) {
  // The binary text is built with an explicit length of 11, since its NUL bytes would otherwise
  // end it early. Its first byte is a literal of its own because the E of ELF would be read as
  // another hex digit.
  const struct {
    const char* what;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"another group only", "[Desktop Action x]\nName=A\n"},
      {"no group", "Name=A\nType=Application\n"},
      {"unclosed group", "[Desktop Entry\nName=A\n"},
      {"binary", std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0", 11)},
  };
  for (const auto& c : cases) EXPECT_FALSE(parseDesktopEntry(c.text)) << c.what;
}

TEST(DesktopEntry, ReadsOnlyRegularFilesUpToTheLimit) {
  drevix::testing::TempDir dir;
  const std::string head = "[Desktop Entry]\nType=Application\nComment=";
  // The filler leaves room for the head and the final newline, so the file is exactly
  // kMaxDesktopEntrySize bytes. One more newline then takes the second file a single byte over.
  const std::string fits = head + std::string(kMaxDesktopEntrySize - head.size() - 1, 'c') + "\n";
  testing::writeText(dir.file("fits.desktop"), fits);
  testing::writeText(dir.file("over.desktop"), fits + "\n");
  EXPECT_TRUE(readDesktopEntry(dir.file("fits.desktop")));
  EXPECT_FALSE(readDesktopEntry(dir.file("over.desktop")));
  EXPECT_FALSE(readDesktopEntry(dir.file("missing.desktop")));
  // A directory can be opened like a file, so it must be refused as not regular.
  EXPECT_FALSE(readDesktopEntry(dir.path()));
}

}  // namespace
}  // namespace drevix::probe
