// Words of an mtree listing (mtree(5)) as libarchive's writer encodes
// them: every byte but the printable ASCII ones, and of those space, '#',
// '=' and '\', becomes \ooo (three octal digits), so that a name of any
// bytes is one word that bsdtar and mtree read back exactly.
#ifndef DREVIX_RELEASE_MTREE_TEXT_H_
#define DREVIX_RELEASE_MTREE_TEXT_H_

#include <optional>
#include <string>
#include <string_view>

namespace drevix {

std::string mtreeEncode(std::string_view bytes);

// The bytes of a word mtreeEncode wrote; nothing for any other spelling
// (a raw byte it would have escaped, another escape, \000), so that each
// text has one reading.
std::optional<std::string> mtreeDecode(std::string_view word);

}  // namespace drevix

#endif  // DREVIX_RELEASE_MTREE_TEXT_H_
