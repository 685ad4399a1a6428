#include "common/name_text.h"

#include <gtest/gtest.h>

namespace drevix {
namespace {

TEST(NameText, QuotedNames) {
  const struct {
    std::string name;
    std::string shown;
  } cases[] = {
      {"lib/app.js", "lib/app.js"},
      {"with space and 'quote' and back\\slash", "with space and 'quote' and back\\slash"},
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},  // continuation bytes 0x82 are no C1 controls
      {"a\nb", "$'a\\nb'"},
      {"tab\there\r", "$'tab\\there\\r'"},
      {"esc\x1b[1m", "$'esc\\033[1m'"},
      {"del\x7f", "$'del\\177'"},
      {"csi\xc2\x9b" "1m", "$'csi\\302\\2331m'"},
      {"raw\x9b", "$'raw\\233'"},
      {"\xff\xfe", "$'\\377\\376'"},
      {"cut\xc3", "$'cut\\303'"},
      {"it's\n", "$'it\\'s\\n'"},
      {"back\\slash\n", "$'back\\\\slash\\n'"},
      {"$'looks quoted'", "$'$\\'looks quoted\\''"},
      {"a$'b", "a$'b"},
      {std::string("nul\0byte", 8), "$'nul\\000byte'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quotedName(c.name), c.shown) << c.shown;
    // Only a name that is printable throughout and looks unquoted stays bare.
    EXPECT_EQ(isPrintableText(c.name), c.name == c.shown || c.name.rfind("$'", 0) == 0) << c.shown;
  }
}

TEST(NameText, JsonStrings) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"lib/app.js", "\"lib/app.js\""},
      {"a \"quoted\" back\\slash", "\"a \\\"quoted\\\" back\\\\slash\""},
      {"line\nbreak\ttab\x01\x7f", "\"line\\nbreak\\ttab\\u0001\\u007f\""},
      {"csi\xc2\x9b" "2J", "\"csi\\u009b2J\""},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6\""},
      // Not UTF-8: a stray continuation byte, a cut sequence, an overlong
      // form, a surrogate and a lead byte past U+10FFFF; each byte stays
      // itself, so different names stay different.
      {"a\x80z", "\"a\\udc80z\""},
      {"a\xff", "\"a\\udcff\""},
      {"a\xfe", "\"a\\udcfe\""},
      {"\xc3", "\"\\udcc3\""},
      {"\xc0\xaf", "\"\\udcc0\\udcaf\""},
      {"\xed\xa0\x80", "\"\\udced\\udca0\\udc80\""},
      {"\xf5\x80\x80\x80", "\"\\udcf5\\udc80\\udc80\\udc80\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.json;
}

}  // namespace
}  // namespace drevix
