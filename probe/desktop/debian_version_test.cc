/*
 * Runs upstreamVersion over a table of versions: usual ones with epoch and revision, ones where a
 * colon or hyphen belongs to the upstream part, and ones it must refuse.
 */
#include "probe/desktop/debian_version.h"

#include <gtest/gtest.h>

namespace drevix::probe {
namespace {

TEST(DebianVersion, KeepsTheUpstreamPartOnly) {
  // Stands for an empty optional, so the table can hold plain strings. It cannot be mistaken for a
  // result, because the angle brackets are not among the characters a version may have.
  constexpr const char* kNothing = "<nothing>";
  const struct {
    const char* version;
    const char* upstream;
  } cases[] = {
      {"1:40.1-1", "40.1"},
      {"2:9.0.1378-2+deb12u2", "9.0.1378"},
      {"2.1.4-1.2", "2.1.4"},
      {"3.11.2-6+deb12u6", "3.11.2"},
      {"2.74.6-2+deb12u9", "2.74.6"},
      {"1:14.0-55.7~deb12u1", "14.0"},
      {"379-1", "379"},
      {"1.0-1+b1", "1.0"},
      // A native package has no revision; a hyphen belongs to the
      // upstream part when another follows.
      {"20230311", "20230311"},
      {"1.2.3+dfsg", "1.2.3+dfsg"},
      {"1.0-rc1-3", "1.0-rc1"},
      {"1:2:3-4", "2:3"},
      {"0:1.0~beta", "1.0~beta"},
      {"", kNothing},
      {"1:", kNothing},
      {"-1", kNothing},
      {"1:-1", kNothing},
      {"a:1.0-1", kNothing},
      {":1.0", kNothing},
      {"1.0 1", kNothing},
      {"1.0\n", kNothing},
      {"1.0\x9b", kNothing},
      {"1.0_2", kNothing},
  };
  for (const auto& c : cases) EXPECT_EQ(upstreamVersion(c.version).value_or(kNothing), c.upstream) << c.version;
}

}  // namespace
}  // namespace drevix::probe
