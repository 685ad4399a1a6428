// AppStream metainfo (metainfo/ID.metainfo.xml, the older appdata/ID.appdata.xml)
// and release files (metainfo/releases/ID.releases.xml), read with GLib's
// markup parser for what the registry needs: the component's ID, the
// desktop entries it launches and its releases.
#ifndef DREVIX_PROBE_DESKTOP_APPSTREAM_H_
#define DREVIX_PROBE_DESKTOP_APPSTREAM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drevix::probe {

// Metainfo with all its translations stays far below this.
constexpr size_t kMaxMetainfoSize = 8 * 1024 * 1024;

// Elements nested deeper than this make the document damaged; a component
// nests a handful of levels.
constexpr size_t kMaxMetainfoDepth = 256;

struct Release {
  std::string version;
  std::optional<int64_t> time;  // seconds since 1970 from timestamp, else date
  bool prerelease = false;      // type="development" or type="snapshot"
};

struct Component {
  std::string id;
  std::vector<std::string> desktopLaunchables;  // <launchable type="desktop-id">
  std::vector<Release> releases;                // in document order
};

// The <component> document in `xml`, or nothing when the text is not
// well-formed UTF-8 XML, nests deeper than kMaxMetainfoDepth or has another
// root. Releases without a version are left out.
std::optional<Component> parseComponent(std::string_view xml);

// The releases of a <releases> document, as parseComponent reads them.
std::optional<std::vector<Release>> parseReleases(std::string_view xml);

// Seconds since 1970 (UTC) of an AppStream date: YYYY-MM-DD, optionally
// followed by T and hh:mm[:ss] and Z or an offset +hh[:mm] / -hh[:mm].
std::optional<int64_t> parseReleaseDate(std::string_view date);

// The newest stable release (a release without a type is one): the greatest
// time; among equal times, and when no release has one, the first listed.
// Null for none.
const Release* newestRelease(const std::vector<Release>& releases);

// The component's ID as parseComponent would give it (the first <id>
// child of the root with text), when the bytes of `xml` show it plainly
// before they end; nothing when they do not reach it, or reach it through
// anything the parser may read otherwise than the bytes stand (a byte
// order mark, a control byte, a reference in the ID, a CDATA section or a
// declaration, a comment or an element inside the ID). Whatever follows
// cannot change an ID found: for a document the parser accepts it is the
// one it reads, so a file can be passed over once its first bytes show
// another.
std::optional<std::string_view> plainComponentId(std::string_view xml);

// False only when the component of the document `xml` cannot have any of
// `ids` as its ID, compared without regard to the case of ASCII letters: a
// look at the raw bytes that spares the parse of a file that cannot match.
// When its ID is not plain (plainComponentId), every <id> element counts,
// and one whose text the parser may read otherwise than as it stands (a
// reference, a control character, a CDATA section, a comment inside the
// element) may match.
bool mayHaveId(std::string_view xml, const std::vector<std::string_view>& ids);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_APPSTREAM_H_
