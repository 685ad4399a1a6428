// Text as Kantelo takes it from its arguments and prints it: made only from
// well-formed UTF-8, so that everything later can treat the bytes as
// file-system text, and printed only without control characters.
#ifndef DREVIX_PROBE_TEXT_TEXT_H_
#define DREVIX_PROBE_TEXT_TEXT_H_

#include <memory>
#include <string_view>

namespace drevix::probe {

struct Text;
struct TextDeleter {
  void operator()(Text* text) const;
};
using TextPtr = std::unique_ptr<Text, TextDeleter>;

// The text spelled by `utf8`, or null when those bytes are not valid UTF-8.
TextPtr makeText(const char* utf8);
std::string_view textBytes(const Text& text);

// Whether `bytes` can be printed without steering a terminal: they hold no
// C0 control (line ends and tabs among them), no DEL and no C1 control,
// whether spelled in UTF-8 or as a bare byte outside any well-formed
// sequence. Other bytes that are not UTF-8 pass.
bool holdsNoControls(std::string_view bytes);

// The lower-case form of an ASCII letter; any other byte as it is.
inline char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Equality with ASCII letters compared without regard to case; every other
// byte must be identical.
bool sameIgnoringCase(std::string_view a, std::string_view b);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_TEXT_TEXT_H_
