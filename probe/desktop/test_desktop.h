// Desktop data made on disk for the probe's tests: a copy of the fixture
// trees in probe/desktop/testdata (see its README), and writers for what
// the tests add to it.
#ifndef DREVIX_PROBE_DESKTOP_TEST_DESKTOP_H_
#define DREVIX_PROBE_DESKTOP_TEST_DESKTOP_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "probe/desktop/desktop_places.h"
#include "testing/test_util.h"

namespace drevix::probe::testing {

using drevix::testing::Bytes;

// probe/desktop/testdata in the source tree.
std::string testdataPath();

// The deployment directory of org.gnome.Mines in the Flatpak fixture, below
// the installation.
extern const char* const kMinesDeployment;

// A Flatpak deploy record: the GVariant (ssasta{sv}) with no subpaths and
// the given string metadata.
Bytes deployRecord(const std::string& origin, const std::string& commit, uint64_t installedSize,
                   const std::vector<std::pair<std::string, std::string>>& metadata);

// The record committed for org.gnome.Mines in the Flatpak fixture.
Bytes minesDeployRecord();

// A scratch copy of probe/desktop/testdata, with bin/ holding empty executable
// programs for the fixture entries (gnome-mines, htop, galculator, xterm;
// vim is missing, so vim.desktop's TryExec fails). The dpkg database's lists
// name the files as they lie in the copy (its folder before each path).
class DesktopTree {
 public:
  DesktopTree();

  std::string path(const std::string& relative) const { return dir.file(relative); }

  // The tree's data directories as the registry orders them, most
  // important first: home/.local/share (the user's), flatpak-user and
  // flatpak (installations; user, then system) through their exports,
  // usr/share, then snapd/desktop; snaps mounted in snap/; programs in bin/;
  // the dpkg database in var/lib/dpkg; home/ holds no package's files.
  DesktopRoots roots() const;

  drevix::testing::TempDir dir;
};

// Writes `text` at `path`, making its folders.
void writeText(const std::string& path, const std::string& text);

// A desktop entry of the given [Desktop Entry] lines.
std::string entryText(const std::vector<std::string>& lines);

// Makes an empty executable program at `path`.
void makeProgram(const std::string& path);

}  // namespace drevix::probe::testing

#endif  // DREVIX_PROBE_DESKTOP_TEST_DESKTOP_H_
