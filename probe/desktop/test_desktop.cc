/*
 * Builds the desktop data that the probe's tests read. DesktopTree copies the fixtures into a
 * scratch directory, adds programs and rewrites the dpkg lists to point into the copy; roots()
 * then describes that copy to the registry. The free functions serialise Flatpak deploy records
 * and write single entries or programs.
 */
#include "probe/desktop/test_desktop.h"

#include <glib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "testing/test_util.h"

namespace drevix::probe::testing {

// The last folder is the commit that minesDeployRecord() also writes, so the two must change
// together.
const char* const kMinesDeployment =
    "app/org.gnome.Mines/x86_64/stable/5d2e0c8f1b7a6e3d94c0a1f28b6e7d5c3a9f0e1b2c4d6e8f0a1b3c5d7e9f1a2b";

std::string testdataPath() { return KANTELO_TESTDATA; }

Bytes deployRecord(const std::string& origin, const std::string& commit, uint64_t installedSize,
                   const std::vector<std::pair<std::string, std::string>>& metadata) {
  GVariantBuilder dictionary;
  g_variant_builder_init(&dictionary, G_VARIANT_TYPE("a{sv}"));
  for (const auto& [key, value] : metadata) {
    // The builder takes over the new string's floating reference, so there is nothing to release
    // here.
    g_variant_builder_add(&dictionary, "{sv}", key.c_str(), g_variant_new_string(value.c_str()));
  }
  // The @ items take finished GVariants, and t reads a 64-bit argument from the varargs, which
  // installedSize must therefore be. Sinking the floating reference makes the later unref free the
  // record.
  GVariant* record = g_variant_ref_sink(g_variant_new("(ss@ast@a{sv})", origin.c_str(), commit.c_str(),
                                                      g_variant_new_strv(nullptr, 0), installedSize,
                                                      g_variant_builder_end(&dictionary)));
  const auto* data = static_cast<const uint8_t*>(g_variant_get_data(record));
  // The data belongs to the record, so it is copied before the unref.
  Bytes bytes(data, data + g_variant_get_size(record));
  g_variant_unref(record);
  return bytes;
}

Bytes minesDeployRecord() {
  return deployRecord("flathub", "5d2e0c8f1b7a6e3d94c0a1f28b6e7d5c3a9f0e1b2c4d6e8f0a1b3c5d7e9f1a2b", 4915200,
                      {{"appdata-name", "Mines"},
                       {"appdata-summary", "Clear hidden mines from a minefield"},
                       {"appdata-version", "40.1"},
                       {"appdata-license", "GPL-3.0+"},
                       {"runtime", "runtime/org.gnome.Platform/x86_64/40"}});
}

DesktopTree::DesktopTree() {
  // Links are copied as links, because the registry reads a snap's current link itself to find the
  // revision.
  std::filesystem::copy(testdataPath(), dir.path(),
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  for (const char* program : {"gnome-mines", "htop", "galculator", "xterm"}) makeProgram(path("bin/") + program);
  std::filesystem::create_directories(path("home/.local/share"));
  for (const auto& item : std::filesystem::directory_iterator(path("var/lib/dpkg/info"))) {
    const drevix::testing::Bytes list = drevix::testing::readFile(item.path());
    std::string moved;
    for (char c : list) {
      // The folder goes in when a line's first character arrives, so /usr/bin/htop becomes
      // DIR/usr/bin/htop, while an empty file or a final line end gains no stray folder.
      if (moved.empty() || moved.back() == '\n') moved += dir.path();
      moved += c;
    }
    drevix::testing::writeFile(item.path(), moved);
  }
}

DesktopRoots DesktopTree::roots() const {
  DesktopRoots roots;
  roots.dataDirectories = {path("home/.local/share"), path("flatpak-user/exports/share"),
                           path("flatpak/exports/share"), path("usr/share"), path("snapd/desktop")};
  // The registry compares an entry's data directory with INSTALLATION/exports/share as text, so
  // these must be spelled as in the list above.
  roots.flatpakInstallations = {path("flatpak-user"), path("flatpak")};
  // Must equal its item in dataDirectories exactly: that comparison is what marks an entry as a
  // snap's.
  roots.snapDesktop = path("snapd/desktop");
  roots.snapMounts = path("snap");
  roots.programDirectories = {path("bin")};
  roots.dpkgDatabase = path("var/lib/dpkg");
  roots.packagelessFolders = {path("home")};
  return roots;
}

void writeText(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  drevix::testing::writeFile(path, text);
}

// Adds the line ends itself; no lines give a bare group header.
std::string entryText(const std::vector<std::string>& lines) {
  std::string text = "[Desktop Entry]\n";
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

void makeProgram(const std::string& path) {
  writeText(path, std::string("#!/bin/sh\n"));
  // chmod sets the mode whatever the umask; a failure throws, so that a test does not go on with a
  // program that cannot be found.
  if (chmod(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path + " executable");
}

}  // namespace drevix::probe::testing
