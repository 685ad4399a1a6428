// File names as reports show them. A name may hold any byte but '/' and NUL,
// so one printed raw could break a report line in two, forge another line
// or move a terminal's cursor; each form here keeps a name one token and
// lets the exact bytes be read back.
#ifndef DREVIX_COMMON_NAME_TEXT_H_
#define DREVIX_COMMON_NAME_TEXT_H_

#include <cstddef>
#include <string>

namespace drevix {

// The length of the well-formed UTF-8 sequence at `at` (no overlong forms,
// no surrogates, nothing past U+10FFFF), or 0 when there is none.
size_t utf8SequenceLength(const std::string& text, size_t at);

// Whether `text` is printable UTF-8 throughout: no control character (C0,
// DEL, C1) and no byte that is not UTF-8.
bool isPrintableText(const std::string& text);

// `name` for a line of a text report: as it is when it is printable UTF-8,
// else in the shell's $'...' form, which bash, zsh, ksh and POSIX.1-2024
// shells read back as the same bytes: \n, \t, \r, \\ and \', \NNN (three
// octal digits) for every other control character (C0, DEL and C1, each
// byte of its UTF-8) and every byte that is not UTF-8. A name that itself
// begins with $' is quoted too, so no raw name looks like a quoted one.
std::string quotedName(const std::string& name);

// `text` as a JSON string, quotes included. Control characters (C0, DEL
// and C1) are escaped as \uXXXX; each byte that is not UTF-8 becomes a lone
// surrogate \udc80 to \udcff, so that different names stay different and
// the bytes can be had back (Python's "surrogateescape" reads them so).
std::string jsonString(const std::string& text);

// `text` with every byte that `keep` refuses written as "%XX", in
// upper-case hex: a URL's path, or a name that must stay on one line.
std::string percentEncoded(const std::string& text, bool (*keep)(unsigned char));

}  // namespace drevix

#endif  // DREVIX_COMMON_NAME_TEXT_H_
