#include "probe/text/byte_search.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace drevix::probe {
namespace {

TEST(ByteSearch, Cases) {
  const std::string text = "X-Flatpak=a\nX-Flatpak\n<icon><id>org.App</id>";
  const struct {
    std::string_view needle;
    size_t from;
    size_t expected;
  } cases[] = {
      {"X-Flatpak=", 0, 0},
      {"X-Flatpak=", 1, std::string_view::npos},
      {"<id", 0, 28},
      {"</id>", 0, text.size() - 5},
      {"id>", 40, 41},
      {"id>", 42, std::string_view::npos},
      {"\n", 11, 11},
      {"", 5, 5},
      {"", text.size(), text.size()},
      {"x", text.size() + 1, std::string_view::npos},
      {std::string_view(text), 0, 0},
      {std::string_view(text.data() + 1, text.size() - 1), 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(findBytes(text, c.needle, c.from), c.expected) << c.needle << " from " << c.from;
}

// Against the plain search, on texts of a small alphabet so that the first
// two bytes often match where the rest does not, with needles reaching to
// the very end of the text and every alignment.
TEST(ByteSearch, AgreesWithThePlainSearch) {
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text(random() % 80, ' ');
    for (char& c : text) c = "ab\0<"[random() % 4];
    std::string needle(1 + random() % 6, ' ');
    for (char& c : needle) c = "ab\0<"[random() % 4];
    if (random() % 4 == 0 && text.size() >= needle.size()) {
      text.replace(text.size() - needle.size(), needle.size(), needle);
    }
    size_t from = random() % (text.size() + 2);
    size_t expected = from > text.size() ? std::string::npos : std::string_view(text).find(needle, from);
    ASSERT_EQ(findBytes(text, needle, from), expected) << "round " << round;
  }
}

}  // namespace
}  // namespace drevix::probe
