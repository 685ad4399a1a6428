#include "authoring/tool/tree_report.h"

#include <gtest/gtest.h>

namespace drevix {
namespace {

TEST(TreeReport, JsonStrings) {
  const struct {
    std::string text;
    std::string json;
  } cases[] = {
      {"lib/app.js", "\"lib/app.js\""},
      {"a \"quoted\" back\\slash", "\"a \\\"quoted\\\" back\\\\slash\""},
      {"line\nbreak\ttab\x01\x7f", "\"line\\nbreak\\ttab\\u0001\\u007f\""},
      {"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "\"\xc3\xa9t\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6\""},
      // Not UTF-8: a stray continuation byte, a cut sequence, an overlong
      // form, a surrogate and a lead byte past U+10FFFF.
      {"a\x80z", "\"a\\ufffdz\""},
      {"\xc3", "\"\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf5\x80\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonString(c.text), c.json) << c.json;
}

}  // namespace
}  // namespace drevix
