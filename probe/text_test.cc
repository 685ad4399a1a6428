/*
 * Runs the UTF-8 and case comparison checks with probe/platform.h as the only project header, so
 * that header must keep making these functions available.
 */
#include <gtest/gtest.h>

#include "probe/platform.h"

namespace drevix::probe {
namespace {

struct Utf8Case {
  const char* what;
  const char* bytes;
  bool valid;
};

TEST(Text, AcceptsExactlyWellFormedUtf8) {
  // Some rejected rows turn on the second byte alone: after F4 it may reach 8F, so F4 8F BF BF,
  // which is U+10FFFF, passes while F4 90 80 80 fails.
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

TEST(Text, ComparesAsciiLettersIgnoringCaseOnly) {
  EXPECT_TRUE(sameIgnoringCase("Com.Example.APP", "com.example.app"));
  EXPECT_TRUE(sameIgnoringCase("", ""));
  // A prefix is not a match: the lengths are 7 and 6, though the first six characters agree.
  EXPECT_FALSE(sameIgnoringCase("Foo.app", "Foo.ap"));
  EXPECT_FALSE(sameIgnoringCase("a[", "A{"));  // '[' and '{' are 0x20 apart but not letters
  EXPECT_FALSE(sameIgnoringCase("@", "`"));
}

}  // namespace
}  // namespace drevix::probe
