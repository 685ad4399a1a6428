#include "probe/text/text.h"

#include <string>

namespace drevix::probe {

struct Text {
  std::string bytes;
};

void TextDeleter::operator()(Text* text) const { delete text; }

namespace {

// Length of the sequence a lead byte starts, or 0 for a byte that cannot
// lead one (a continuation byte, or a lead of an overlong or out-of-range
// form).
size_t sequenceLength(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// The allowed range of the byte after the lead; it excludes overlong forms,
// UTF-16 surrogates and code points above U+10FFFF.
bool secondByteFits(unsigned char lead, unsigned char second) {
  switch (lead) {
    case 0xE0: return second >= 0xA0 && second <= 0xBF;
    case 0xED: return second >= 0x80 && second <= 0x9F;
    case 0xF0: return second >= 0x90 && second <= 0xBF;
    case 0xF4: return second >= 0x80 && second <= 0x8F;
    default: return second >= 0x80 && second <= 0xBF;
  }
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The length of the well-formed sequence at `at`, or 0 when none starts
// there.
size_t validSequenceLength(std::string_view bytes, size_t at) {
  const auto lead = static_cast<unsigned char>(bytes[at]);
  const size_t length = sequenceLength(lead);
  if (length == 0 || length > bytes.size() - at) return 0;
  if (length > 1 && !secondByteFits(lead, static_cast<unsigned char>(bytes[at + 1]))) return 0;
  for (size_t i = 2; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(bytes[at + i]))) return 0;
  }
  return length;
}

bool isValidUtf8(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t length = validSequenceLength(bytes, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// `length` is that of the well-formed sequence at `at`, 0 for a bare byte.
// C1 controls are U+0080 to U+009F, spelled C2 80 to C2 9F; a terminal that
// takes 8-bit controls acts on a bare byte of that range as well, while the
// same byte inside a longer character is harmless.
bool isControlAt(std::string_view bytes, size_t at, size_t length) {
  const auto first = static_cast<unsigned char>(bytes[at]);
  switch (length) {
    case 0: return first >= 0x80 && first <= 0x9F;
    case 1: return first < 0x20 || first == 0x7F;
    case 2: return first == 0xC2 && static_cast<unsigned char>(bytes[at + 1]) <= 0x9F;
    default: return false;
  }
}

}  // namespace

TextPtr makeText(const char* utf8) {
  if (utf8 == nullptr) return nullptr;
  std::string_view bytes(utf8);
  if (!isValidUtf8(bytes)) return nullptr;
  return TextPtr(new Text{std::string(bytes)});
}

std::string_view textBytes(const Text& text) { return text.bytes; }

bool holdsNoControls(std::string_view bytes) {
  size_t at = 0;
  while (at < bytes.size()) {
    const size_t length = validSequenceLength(bytes, at);
    if (isControlAt(bytes, at, length)) return false;
    at += length == 0 ? 1 : length;
  }
  return true;
}

bool sameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

}  // namespace drevix::probe
