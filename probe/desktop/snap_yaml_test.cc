/*
 * Checks snapVersion against a fixture file and a table of short texts, each paired with the
 * version expected or nullopt. The table covers scalar styles, versions in the wrong place, broken
 * input and both limits.
 */
#include "probe/desktop/snap_yaml.h"

#include <gtest/gtest.h>

#include <string>

#include "common/regular_file.h"
#include "probe/desktop/test_desktop.h"

namespace drevix::probe {
namespace {

TEST(SnapYaml, ReadsTheTopLevelVersion) {
  std::optional<std::string> fixture =
      readRegularFile(testing::testdataPath() + "/snap/firefox/3836/meta/snap.yaml", kMaxSnapYamlSize);
  // Stops the test here, as the next line dereferences the optional.
  ASSERT_TRUE(fixture);
  EXPECT_EQ(snapVersion(*fixture), "120.0.1-1");

  // With 64 openers this is the deepest text accepted; one more bracket makes 65, which is
  // refused.
  std::string nested(kMaxSnapYamlFlowDepth, '[');
  std::string tooNested = nested + "[";
  // Two rows depend on their sizes: 500000 brackets stay under the 1 MiB limit, so the depth check
  // must refuse them, and the too large text starts with a valid version, so only the size check
  // can.
  const struct {
    const char* what;
    std::string yaml;
    std::optional<std::string> version;
  } cases[] = {
      {"plain", "name: a\nversion: 1.2\n", "1.2"},
      {"quoted", "version: '2.0 beta'\n", "2.0 beta"},
      {"after nested values", "apps:\n  a:\n    version: 9\n    plugs: [x, {y: z}]\nversion: \"3\"\n", "3"},
      {"flow mapping", "{name: a, version: 4}", "4"},
      {"only inside", "apps:\n  a:\n    version: 9\n", std::nullopt},
      {"as a key's value only", "version-ish: 1\n", std::nullopt},
      {"not a scalar", "version: [1, 2]\n", std::nullopt},
      {"an alias", "x: &v 5\nversion: *v\n", std::nullopt},
      {"the first document only", "name: a\n---\nversion: 6\n", std::nullopt},
      {"a sequence", "- version\n- 7\n", std::nullopt},
      {"broken before it", "name: [a\nversion: 8\n", std::nullopt},
      {"not UTF-8", "name: caf\xe9\nversion: 1\n", std::nullopt},
      {"nested to the limit", "a: " + nested + std::string(kMaxSnapYamlFlowDepth, ']') + "\nversion: 5\n", "5"},
      {"nested beyond it", "a: " + tooNested + std::string(kMaxSnapYamlFlowDepth + 1, ']') + "\nversion: 5\n",
       std::nullopt},
      {"nested far beyond it", "a: " + std::string(500000, '[') + "\nversion: 5\n", std::nullopt},
      {"too large", "version: 1\ndescription: " + std::string(kMaxSnapYamlSize, 'x') + "\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and c.what tells which row failed.
  for (const auto& c : cases) EXPECT_EQ(snapVersion(c.yaml), c.version) << c.what;
}

}  // namespace
}  // namespace drevix::probe
