/*
 * Turns raw name bytes into text by walking them one UTF-8 sequence at a time. utf8SequenceLength
 * decides each step: a length moves the walk past a whole character, while 0 marks a bad byte,
 * which the quoting forms escape alone. isControl then picks out the characters that are
 * well-formed but still need escaping. percentEncoded goes byte by byte instead, by the caller's
 * own test.
 */
#include "common/name_text.h"

#include <cstdio>

namespace drevix {
namespace {

unsigned char byteAt(const std::string& text, size_t i) { return static_cast<unsigned char>(text[i]); }

// A C1 control is U+0080 to U+009F: C2 80 to C2 9F in UTF-8.
bool isControl(const std::string& text, size_t at, size_t length) {
  unsigned char c = byteAt(text, at);
  if (length == 1) return c < 0x20 || c == 0x7F;
  return length == 2 && c == 0xC2 && byteAt(text, at + 1) <= 0x9F;
}

// Three digits even for small values, so that a digit following in the name is not taken into the
// escape: byte 1 and then '2' gives \0012.
void appendOctal(std::string& out, unsigned char c) {
  char escaped[5];
  std::snprintf(escaped, sizeof escaped, "\\%03o", c);
  out += escaped;
}

}  // namespace

bool isPrintableText(const std::string& text) {
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8SequenceLength(text, i);
    if (length == 0 || isControl(text, i, length)) return false;
    i += length;
  }
  return true;
}

size_t utf8SequenceLength(const std::string& text, size_t at) {
  unsigned char lead = byteAt(text, at);
  // 80 to BF only continue a sequence, C0 and C1 could only start overlong forms, and F5 and up
  // lie past U+10FFFF.
  size_t length = lead < 0x80                   ? 1
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  // Callers keep `at` below the size, so the subtraction cannot wrap.
  if (length == 0 || length > text.size() - at) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byteAt(text, at + i) & 0xC0) != 0x80) return 0;
  }
  unsigned char second = length > 1 ? byteAt(text, at + 1) : 0;
  // After E0 a second byte below A0 is overlong; after ED one above 9F is a surrogate, as in ED A0
  // 80 (U+D800).
  if (length == 3 && ((lead == 0xE0 && second < 0xA0) || (lead == 0xED && second > 0x9F))) return 0;
  if (length == 4 && ((lead == 0xF0 && second < 0x90) || (lead == 0xF4 && second > 0x8F))) return 0;
  return length;
}

std::string quotedName(const std::string& name) {
  if (name.rfind("$'", 0) != 0 && isPrintableText(name)) return name;
  std::string out = "$'";
  for (size_t i = 0; i < name.size();) {
    size_t length = utf8SequenceLength(name, i);
    unsigned char c = byteAt(name, i);
    if (length == 0 || isControl(name, i, length)) {
      // A C1 control has two bytes, each escaped by itself: C2 9B gives \302\233.
      size_t bytes = length == 0 ? 1 : length;
      for (size_t k = 0; k < bytes; ++k) {
        unsigned char b = byteAt(name, i + k);
        if (b == '\n') {
          out += "\\n";
        } else if (b == '\t') {
          out += "\\t";
        } else if (b == '\r') {
          out += "\\r";
        } else {
          appendOctal(out, b);
        }
      }
      i += bytes;
      continue;
    }
    if (c == '\\' || c == '\'') out += '\\';
    out.append(name, i, length);
    i += length;
  }
  return out + "'";
}

std::string jsonString(const std::string& text) {
  std::string json = "\"";
  for (size_t i = 0; i < text.size();) {
    size_t length = utf8SequenceLength(text, i);
    unsigned char c = byteAt(text, i);
    char escaped[8];
    if (length == 0) {
      // ASCII has length 1, so `c` is 80 or more here and the code falls in dc80 to dcff.
      std::snprintf(escaped, sizeof escaped, "\\udc%02x", c);
      json += escaped;
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      json += '\\';
      json += static_cast<char>(c);
    } else if (c == '\n') {
      json += "\\n";
    } else if (c == '\t') {
      json += "\\t";
    } else if (isControl(text, i, length)) {
      unsigned code = length == 1 ? c : byteAt(text, i + 1);  // C2 xx is U+00xx
      std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
      json += escaped;
    } else {
      json.append(text, i, length);
    }
    i += length;
  }
  return json + "\"";
}

std::string percentEncoded(const std::string& text, bool (*keep)(unsigned char)) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned char, so that bytes from 80 on index the table with 8 to 15, not below zero.
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace drevix
