/*
 * Tests makeText(), holdsNoControls() and sameIgnoringCase() at the edges of their rules, the
 * first two through tables whose first column names the case in a failure message. The UTF-8 cases
 * try bytes on both sides of what a lead byte allows. The control cases set C1 bytes standing
 * alone against the same bytes inside longer characters.
 */
#include "probe/text/text.h"

#include <gtest/gtest.h>

#include <string>

namespace drevix::probe {
namespace {

struct Utf8Case {
  const char* what;
  const char* bytes;
  bool valid;
};

TEST(Text, AcceptsExactlyWellFormedUtf8) {
  const Utf8Case cases[] = {
      {"empty", "", true},
      {"ascii", "com.example.App", true},
      {"two-byte", "Caf\xC3\xA9.app", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte", "\xF0\x9F\x98\x80", true},
      {"highest code point", "\xF4\x8F\xBF\xBF", true},
      {"latin-1 byte", "Caf\xE9", false},
      {"lone continuation", "\x80", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false},
      {"lead F5", "\xF5\x80\x80\x80", false},
      {"truncated at end", "ab\xE2\x82", false},
      {"bad third byte", "\xE2\x82\x41", false},
  };
  for (const Utf8Case& c : cases) {
    TextPtr text = makeText(c.bytes);
    EXPECT_EQ(text != nullptr, c.valid) << c.what;
    if (text) {
      EXPECT_EQ(textBytes(*text), c.bytes) << c.what;
    }
  }
}

TEST(Text, TellsTextWithControlsOfEitherWidth) {
  const struct {
    const char* what;
    // A std::string rather than a C string, so that the NUL case keeps its zero byte through the
    // explicit length 2.
    std::string bytes;
    bool plain;
  } cases[] = {
      {"empty", "", true},
      {"ascii", "1.2.3 (build 7)~", true},
      {"NUL", std::string("1\0", 2), false},
      {"tab", "1\t2", false},
      {"line end", "1\n2", false},
      {"escape", "\x1B[2J", false},
      {"DEL", "1.0\x7F", false},
      {"U+0080", "\xC2\x80", false},
      {"CSI in UTF-8", "1.0\xC2\x9B" "2J", false},
      {"U+009F", "\xC2\x9F", false},
      {"U+00A0, just past the C1 block", "\xC2\xA0", true},
      {"bare CSI byte", "1.0\x9B" "2J", false},
      {"bare 0x80", "\x80", false},
      {"C1 byte after a cut sequence", "\xE2\x9B", false},
      {"overlong CSI", "\xC1\x9B", false},
      {"CSI in an overlong three-byte form", "\xE0\x82\x9B", false},
      {"latin-1 byte", "Caf\xE9", true},
      {"two-byte, continuation 0x9B", "\xC3\x9B", true},
      {"three-byte, continuation 0x82", "\xE2\x82\xAC", true},
      {"three-byte, continuation 0x9B", "\xE2\x80\x9B", true},
      {"four-byte, continuations below 0xA0", "\xF0\x9F\x98\x80", true},
  };
  // The cut sequence E2 9B shows how the scan resumes: E2 wants three bytes and has two, so it
  // passes as a bare byte and the scan moves on by one; 9B then stands alone and is refused.
  for (const auto& c : cases) EXPECT_EQ(holdsNoControls(c.bytes), c.plain) << c.what;
}

TEST(Text, ComparesAsciiLettersIgnoringCaseOnly) {
  EXPECT_TRUE(sameIgnoringCase("Com.Example.APP", "com.example.app"));
  EXPECT_TRUE(sameIgnoringCase("", ""));
  EXPECT_FALSE(sameIgnoringCase("Foo.app", "Foo.ap"));
  EXPECT_FALSE(sameIgnoringCase("a[", "A{"));  // '[' and '{' are 0x20 apart but not letters
  // These two are 0x20 apart as well, just before 'A' and 'a', so a letter range starting one too
  // low would make them equal.
  EXPECT_FALSE(sameIgnoringCase("@", "`"));
}

}  // namespace
}  // namespace drevix::probe
