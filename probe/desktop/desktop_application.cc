/*
 * Answers for the path and the version of an application by choosing a source according to its
 * kind. Each public function switches on the kind, asks one helper for an optional string and
 * passes it to writeLine, the single place where the caller's buffer is written. The helpers look
 * things up afresh on each call from the roots and entry stored in the application, and keep
 * nothing between calls. The version helpers try their sources in a fixed order and stop at the
 * first that settles the matter.
 */
#include "probe/desktop/desktop_application.h"

#include <cstring>
#include <utility>
#include <vector>

#include "probe/desktop/flatpak_deploy.h"
#include "probe/desktop/package_version.h"
#include "probe/desktop/program_lookup.h"
#include "probe/desktop/snap_mount.h"
#include "probe/text/text.h"

namespace drevix::probe {

// The object must have been made with plain new.
void DesktopApplicationDeleter::operator()(DesktopApplication* application) const { delete application; }

namespace {

using Kind = DesktopApplication::Kind;

// One line of text without controls that fits the buffer with its NUL.
bool writeLine(const std::optional<std::string>& text, char* buffer, size_t size) {
  // The size test comes to >= because the NUL needs a byte too: a text of 4 bytes needs a buffer
  // of at least 5, and a size of 0 takes nothing. On false the buffer is left as it was.
  if (!text || text->size() >= size || !holdsNoControls(*text)) return false;
  std::memcpy(buffer, text->c_str(), text->size() + 1);
  return true;
}

// Needs an entry with an X-Flatpak value, since the optional is dereferenced here; the same holds
// for flatpakVersion.
std::optional<std::string> flatpakDeployment(const DesktopApplication& application) {
  return deploymentOf(application.roots.flatpakInstallations, application.dataDirectory,
                      *application.entry.flatpakId);
}

std::optional<std::string> flatpakVersion(const DesktopApplication& application) {
  std::optional<std::string> deployment = flatpakDeployment(application);
  if (!deployment) return std::nullopt;
  if (std::optional<std::string> version = deployedVersion(*deployment)) return version;
  // The metainfo the application carries, then any the data directories have.
  const std::string share = *deployment + "/files/share";
  // Once the application's own metainfo is found, its answer is final: if it names no usable
  // release, the data directories are not asked, as their metainfo may describe another
  // installation of the same ID.
  if (std::optional<LocatedComponent> own = componentOfEntry({share}, *application.entry.flatpakId + ".desktop")) {
    return newestVersion(*own);
  }
  std::optional<LocatedComponent> component = componentOfEntry(application.roots.dataDirectories, application.id);
  return component ? newestVersion(*component) : std::nullopt;
}

std::optional<std::string> snapVersionOf(const DesktopApplication& application) {
  // The revision is the resolved mount, so the version is read from the same directory that the
  // path function reports.
  std::optional<std::string> revision = snapRevision(application.roots.snapMounts, application.snapName);
  return revision ? mountedSnapVersion(*revision) : std::nullopt;
}

std::optional<std::string> programPath(const DesktopApplication& application) {
  const DesktopEntry& entry = application.entry;
  // A TryExec that is present wins even if its program cannot be found; Exec is read only when the
  // key is absent.
  std::optional<std::string> program = entry.tryExec ? entry.tryExec : entry.exec ? execProgram(*entry.exec) : std::nullopt;
  return program ? findProgram(*program, application.roots.programDirectories) : std::nullopt;
}

std::optional<std::string> entryVersion(const DesktopApplication& application) {
  // The entry file goes first and the program second, the order in which packageVersion is to
  // prefer them. An entry whose program is not found is still looked up by its own file.
  std::vector<std::string> files = {application.entryPath};
  if (std::optional<std::string> program = programPath(application)) files.push_back(std::move(*program));
  // What the package manager installed is what is on the disk, whatever
  // the metainfo says.
  if (std::optional<std::string> version = packageVersion(application.roots, files)) return version;
  // The component that led to the entry is used without a new search, and its answer stands even
  // when it has no version to give.
  if (application.component) return newestVersion(*application.component);
  std::optional<LocatedComponent> component = componentOfEntry(application.roots.dataDirectories, application.id);
  return component ? newestVersion(*component) : std::nullopt;
}

}  // namespace

// The switches have no default, so a compiler can warn when a new Kind is left out. The return
// after them covers a value outside the enumeration.
bool writeDesktopApplicationPath(const DesktopApplication& application, char* buffer, size_t size) {
  switch (application.kind) {
    case Kind::kFlatpak: return writeLine(flatpakDeployment(application), buffer, size);
    case Kind::kSnap: return writeLine(snapRevision(application.roots.snapMounts, application.snapName), buffer, size);
    case Kind::kAppImage:
    case Kind::kEntry: return writeLine(programPath(application), buffer, size);
  }
  return false;
}

bool writeDesktopApplicationVersion(const DesktopApplication& application, char* buffer, size_t size) {
  switch (application.kind) {
    case Kind::kFlatpak: return writeLine(flatpakVersion(application), buffer, size);
    case Kind::kSnap: return writeLine(snapVersionOf(application), buffer, size);
    // The entry's own key is the only source here: without it an AppImage has no version.
    case Kind::kAppImage: return writeLine(application.entry.appImageVersion, buffer, size);
    case Kind::kEntry: return writeLine(entryVersion(application), buffer, size);
  }
  return false;
}

}  // namespace drevix::probe
