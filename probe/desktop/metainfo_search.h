// AppStream components in the data directories' metainfo/ and appdata/
// folders: the one that describes a desktop entry, those with a given ID,
// and the version a component's releases give.
#ifndef DREVIX_PROBE_DESKTOP_METAINFO_SEARCH_H_
#define DREVIX_PROBE_DESKTOP_METAINFO_SEARCH_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "probe/desktop/appstream.h"
#include "probe/desktop/desktop_id.h"

namespace drevix::probe {

// A component and the data directory whose metainfo/ or appdata/ held it.
struct LocatedComponent {
  Component component;
  std::string dataDirectory;
};

// The version of the newest of the component's own releases and those of
// its release file (metainfo/releases/ID.releases.xml) beside it.
std::optional<std::string> newestVersion(const LocatedComponent& located);

// The component of the entry `entryId` in the data directories: first in
// files named after the entry, else in any metainfo file that mentions it.
std::optional<LocatedComponent> componentOfEntry(const std::vector<std::string>& dataDirectories,
                                                 std::string_view entryId);

// Whether the component's ID is `wanted`, or `wanted` with or without
// .desktop, compared as `compare` says.
bool hasId(const Component& component, std::string_view wanted, Compare compare);

// The components with such an ID in files named after `wanted` (with
// .metainfo.xml or .appdata.xml), in the order of the data directories.
std::vector<LocatedComponent> componentsNamedAfter(const std::vector<std::string>& dataDirectories,
                                                   std::string_view wanted, Compare compare);

// The components with such an ID, compared ignoring case, in any metainfo
// file of the data directories, in their order and then in that of the
// files' names. Every file is opened; one whose first bytes show another
// component ID (plainComponentId) is read no further, and only those whose
// raw bytes may hold the ID (mayHaveId) are parsed.
std::vector<LocatedComponent> componentsWithIdAnywhere(const std::vector<std::string>& dataDirectories,
                                                       std::string_view wanted);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_METAINFO_SEARCH_H_
