// dpkg's database (/var/lib/dpkg on Debian): status, the state and version
// of each package, and info/NAME.list (info/NAME:ARCH.list for a package
// installed for several architectures), the files each package installed.
#ifndef DREVIX_PROBE_DESKTOP_DPKG_DATABASE_H_
#define DREVIX_PROBE_DESKTOP_DPKG_DATABASE_H_

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace drevix::probe {

// The list of a package with tens of thousands of files takes a few
// megabytes.
constexpr size_t kMaxDpkgListSize = 64 * 1024 * 1024;

// The Debian version (installedVersion) of the installed package that owns
// the first of `files` (absolute paths, as dpkg lists them) that an
// installed package owns. Nothing when none does, or the database cannot be
// read.
//
// The lists of packages named like the files (gnome-mines for
// /usr/bin/gnome-mines, vim-common for vim.desktop: the name, or a name that
// begins with it) are read first, and the reading stops at the owner of the
// first file; failing that, every list is read once. The status file is
// read once an owner is met.
std::optional<std::string> ownerVersion(const std::string& database, const std::vector<std::string>& files);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_DPKG_DATABASE_H_
