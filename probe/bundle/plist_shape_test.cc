/*
 * Feeds plistShapeIsSafe raw text and hand-built binary files and compares its verdict alone,
 * without parsing the input afterwards. Rows come in near pairs, one at a limit and one just past
 * it, or one damaged and one sound, so that a refusal can be put down to a single cause.
 */
#include "probe/bundle/plist_shape.h"

#include <gtest/gtest.h>

#include <string>

#include "probe/bundle/test_bundles.h"

namespace drevix::probe {
namespace {

using drevix::testing::Bytes;
using testing::binaryPlist;
using testing::nestedBinaryPlist;
using testing::nestedXmlPlist;
using testing::plistXml;
using testing::sharingBinaryPlist;
using testing::stringEntry;

// The view borrows the bytes, so they must outlive it.
std::string_view viewOf(const Bytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string repeat(const std::string& text, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += text;
  return out;
}

// The plist and dict elements count as two levels, so 510 more reach 512 and 511 go one beyond. In
// the rows with hidden closings the real depth is 400 + 400 = 800; counting the 400 closings would
// bring it back to 0 and let the text pass.
TEST(PlistShape, RefusesTextNestedBeyondTheLimit) {
  const size_t limit = kMaxPlistDepth;
  const struct {
    const char* what;
    std::string text;
    bool safe;
  } cases[] = {
      {"an ordinary dictionary", plistXml(stringEntry("CFBundleVersion", "1.0")), true},
      {"at the limit", nestedXmlPlist(limit - 2), true},
      {"one beyond", nestedXmlPlist(limit - 1), false},
      {"far beyond", nestedXmlPlist(200000), false},
      {"not closed", repeat("<a>", limit + 1), false},
      {"empty elements nest nothing", "<plist>" + repeat("<array/>", 5000) + "</plist>", true},
      {"closed as they go", repeat("<array></array>", 5000), true},
      {"comments nest nothing", "<!--" + repeat("<a>", 1000) + "-->", true},
      {"character data nests nothing", "<![CDATA[" + repeat("<a>", 1000) + "]]>", true},
      {"declarations nest nothing", "<?xml " + repeat("<a>", 1000) + "?><!DOCTYPE p [" + repeat("<a>", 1000) + "]>", true},
      // Closing tags the reader never sees must not hide real nesting.
      {"closings inside a comment",
       repeat("<a>", 400) + "<!--" + repeat("</a>", 400) + "-->" + repeat("<a>", 400), false},
      {"closings inside character data",
       repeat("<a>", 400) + "<![CDATA[" + repeat("</a>", 400) + "]]>" + repeat("<a>", 400), false},
      {"not a property list", "just some text", true},
      {"empty", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(plistShapeIsSafe(c.text), c.safe) << c.what;
}

TEST(PlistShape, RefusesBinaryFormsThatAreTooDeepSharedOrDamaged) {
  const size_t limit = kMaxPlistDepth;
  // The dictionary's value is an array holding an array that holds the first.
  Bytes key = {0x5F, 0x10, 15};
  // These are the 15 characters that the key's header announces.
  for (char c : std::string("CFBundleVersion")) key.push_back(static_cast<uint8_t>(c));
  // References are four bytes wide. Object 2 is still on the path when object 3 refers back to it,
  // which is how the cycle is noticed.
  const Bytes cycle = testing::binaryPlistOfObjects(
      {{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, key, {0xA1, 0, 0, 0, 3}, {0xA1, 0, 0, 0, 2}});
  // Differs from the cycle only in its last object, an empty array.
  const Bytes chain = testing::binaryPlistOfObjects(
      {{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, key, {0xA1, 0, 0, 0, 3}, {0xA0}});

  Bytes badReference = nestedBinaryPlist(3);
  // After the 8 bytes of magic, the dictionary takes 9: a marker and two references. Index 16 is
  // thus the low byte of the second one.
  badReference[8 + 9 - 1] = 9;  // the dictionary's value is object 9 of 5

  Bytes truncated = nestedBinaryPlist(3);
  // The trailer is taken as the last 32 bytes, so with one byte gone each field is read one byte
  // too early.
  truncated.pop_back();

  // Sharing 24 levels of 2 gives 2^24 objects, above the 2^20 allowed, though the file itself
  // stays small.
  const struct {
    const char* what;
    Bytes bytes;
    bool safe;
  } cases[] = {
      {"written by the library", binaryPlist(plistXml(stringEntry("CFBundleVersion", "1.0"))), true},
      {"at the limit", nestedBinaryPlist(limit - 1), true},
      {"one beyond", nestedBinaryPlist(limit), false},
      {"far beyond", nestedBinaryPlist(100000), false},
      {"shared a little", sharingBinaryPlist(4, 4), true},
      {"shared into millions", sharingBinaryPlist(24, 2), false},
      {"the same objects without the cycle", chain, true},
      {"a container holding itself", cycle, false},
      {"a reference past the last object", badReference, false},
      {"a trailer cut short", truncated, false},
      {"magic only", drevix::testing::bytesOf("bplist00"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(plistShapeIsSafe(viewOf(c.bytes)), c.safe) << c.what;
}

}  // namespace
}  // namespace drevix::probe
