/*
 * Checks the exact message for tuples that leave an old content of 8 bytes, and the empty one for
 * those that stay inside.
 */
#include "authoring/delta/delta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drevix {
namespace {

TEST(Delta, TellsAnAddRunOutsideTheOldContent) {
  struct Case {
    std::vector<ControlTuple> tuples;
    std::string fault;
  };
  // An empty add run is still held to the bounds: it may sit at 8, the very end, but not at 9. The
  // INT64_MAX cases overflow the add run's end and the seek after it.
  const Case cases[] = {
      {{{0, 2, 3}, {5, 1, -8}, {3, 0, 0}}, ""},
      {{{0, 0, 8}, {0, 4, 0}}, ""},
      {{}, ""},
      {{{9, 0, 0}}, "tuple 1 adds to old bytes [0, 9), outside [0, 8)"},
      {{{0, 0, 4}, {5, 0, 0}}, "tuple 2 adds to old bytes [4, 9), outside [0, 8)"},
      {{{2, 0, -3}, {1, 0, 0}}, "tuple 2 adds to old bytes [-1, 0), outside [0, 8)"},
      {{{0, 0, 9}, {0, 1, 0}}, "tuple 2 adds to old bytes [9, 9), outside [0, 8)"},
      {{{0, 0, 4}, {INT64_MAX, 0, 0}}, "tuple 2 adds to old bytes [4, beyond), outside [0, 8)"},
      {{{-1, 0, 0}}, "tuple 1 has a negative add length"},
      {{{8, 0, INT64_MAX}}, "tuple 1 moves the old position beyond the 64-bit range"},
  };
  for (const Case& c : cases) EXPECT_EQ(addRunOutsideOld(c.tuples, 8), c.fault);
}

}  // namespace
}  // namespace drevix
