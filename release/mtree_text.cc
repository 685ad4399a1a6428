/*
 * Spells each byte by one rule, keptAsIs, which both directions share, so the decoder can refuse
 * spellings the encoder would not choose.
 */
#include "release/mtree_text.h"

namespace drevix {
namespace {

bool keptAsIs(unsigned char c) { return c > 0x20 && c < 0x7f && c != '#' && c != '=' && c != '\\'; }

bool isOctal(char c) { return c >= '0' && c <= '7'; }

}  // namespace

std::string mtreeEncode(std::string_view bytes) {
  std::string word;
  for (char c : bytes) {
    unsigned char byte = static_cast<unsigned char>(c);
    if (keptAsIs(byte)) {
      word += c;
    } else {
      word += '\\';
      // The byte's bits are split 2, 3 and 3 from the top: a space (32) gives 0, 4, 0 and becomes
      // \040.
      word += static_cast<char>('0' + (byte >> 6));
      word += static_cast<char>('0' + ((byte >> 3) & 7));
      word += static_cast<char>('0' + (byte & 7));
    }
  }
  return word;
}

std::optional<std::string> mtreeDecode(std::string_view word) {
  std::string bytes;
  for (size_t i = 0; i < word.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(word[i]);
    if (keptAsIs(c)) {
      bytes += word[i];
      continue;
    }
    // An escape needs four characters from here, so the three reads below stay inside the word.
    if (c != '\\' || word.size() - i < 4) return std::nullopt;
    if (!isOctal(word[i + 1]) || !isOctal(word[i + 2]) || !isOctal(word[i + 3])) return std::nullopt;
    unsigned value = static_cast<unsigned>(word[i + 1] - '0') * 64 + static_cast<unsigned>(word[i + 2] - '0') * 8 +
                     static_cast<unsigned>(word[i + 3] - '0');
    // Three digits reach 511, hence the upper bound; \101 is refused because 'A' is written raw.
    if (value == 0 || value > 255 || keptAsIs(static_cast<unsigned char>(value))) return std::nullopt;
    bytes += static_cast<char>(value);
    i += 3;
  }
  return bytes;
}

}  // namespace drevix
