// Kantelo on a Linux desktop, as its callers see it: the real program with
// the environment pointing at a copy of the fixture trees (see
// desktop/testdata/README.md), and in this process for what only the roots can
// say (bundles beside the desktop).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "probe/bundle/test_bundles.h"
#include "probe/desktop/test_desktop.h"
#include "programs/kantelo/kantelo.h"
#include "programs/kantelo/test_kantelo.h"

namespace drevix::probe {
namespace {

using drevix::testing::runProgram;
using drevix::testing::RunResult;
using drevix::testing::writeFile;
using testing::DesktopTree;
using testing::entryText;
using testing::makeProgram;
using testing::writeText;

class KanteloDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    makeProgram(tree.path("opt/tool/tool"));
    writeText(tree.path("home/.local/share/applications/org.example.Tool.desktop"),
              entryText({"Type=Application", "Name=My Tool", "TryExec=" + tree.path("opt/tool/tool"),
                         "Exec=" + tree.path("opt/tool/tool") + " %F"}));
    writeText(tree.path("home/.local/share/metainfo/org.example.Tool.metainfo.xml"),
              "<component><id>org.example.Tool</id><launchable type=\"desktop-id\">org.example.Tool.desktop"
              "</launchable><releases><release version=\"1.4.2\" date=\"2024-03-01\"/>"
              "<release version=\"1.4.1\" date=\"2024-01-10\"/></releases></component>");
  }

  // The program with only the given variables set, besides the tree's.
  RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& environment = {}) {
    std::vector<std::string> all = {"-i",
                                    "XDG_DATA_HOME=" + tree.path("home/.local/share"),
                                    "XDG_DATA_DIRS=" + tree.path("usr/share"),
                                    "FLATPAK_USER_DIR=" + tree.path("flatpak-user"),
                                    "FLATPAK_SYSTEM_DIR=" + tree.path("flatpak")};
    all.insert(all.end(), environment.begin(), environment.end());
    all.push_back(KANTELO_PATH);
    all.insert(all.end(), args.begin(), args.end());
    return runProgram("/usr/bin/env", all);
  }

  void expectOutput(const std::vector<std::string>& args, const std::string& out,
                    const std::vector<std::string>& environment = {}) {
    RunResult result = run(args, environment);
    std::string label;
    for (const std::string& arg : args) label += arg + " ";
    EXPECT_EQ(result.out, out) << label;
    EXPECT_EQ(result.err, "") << label;
    EXPECT_EQ(result.status, 0) << label;
  }

  DesktopTree tree;
};

TEST_F(KanteloDesktop, AnswersFromTheDesktopsOwnData) {
  const std::string mines = tree.path("flatpak/") + testing::kMinesDeployment;
  const std::string tool = tree.path("opt/tool/tool");
  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-p", "-b", "org.gnome.Mines"}, mines + "\n"},
      {{"-v", "-b", "org.gnome.Mines"}, "40.1\n"},
      {{"-P", "-V", "-B", "ORG.GNOME.MINES"}, mines + "\n"},
      {{"-v", "-n", "mines"}, "40.1\n"},
      {{"-p", "-b", "org.example.Tool"}, tool + "\n"},
      {{"-v", "-n", "my tool"}, "1.4.2\n"},
      {{"-v", "-b", "org.example.Tool", "-n", "My Tool"}, "1.4.2\n"},
      {{"-v", "-b", "org.example.Tool", "-n", "Mines"}, ""},
      // An entry without metainfo has no version.
      {{"-v", "-b", "htop"}, ""},
      {{"-p", "-b", "org.example.Missing"}, ""},
      {{"-v", "-n", "No Such Application"}, ""},
      // Neither an identifier nor a name: nothing, as ever.
      {{"-p"}, ""},
      // The default path is a bundle's, and passes on to the desktop.
      {{"-f", tree.path("opt/tool"), "-v", "-b", "org.example.Tool"}, "1.4.2\n"},
  };
  for (const auto& c : cases) expectOutput(c.args, c.out);
}

TEST_F(KanteloDesktop, TakesTheDataDirectoriesInTheOrderTheEnvironmentGives) {
  // The Flatpak's exports come before the distribution's folder unless the
  // environment lists them after it.
  expectOutput({"-v", "-b", "org.gnome.Mines"}, "40.1\n");
  expectOutput({"-v", "-b", "org.gnome.Mines"}, "3.31.4.1\n",
               {"XDG_DATA_DIRS=" + tree.path("usr/share") + ":" + tree.path("flatpak/exports/share")});
  // Without FLATPAK_SYSTEM_DIR the system installation is /var/lib/flatpak.
  expectOutput({"-v", "-b", "org.gnome.Mines"}, "3.31.4.1\n", {"FLATPAK_SYSTEM_DIR="});
}

// The program asks dpkg's database where dpkg keeps it. In a mount
// namespace of its own the fixture's database and desktop entries stand in
// for the machine's, whose packages are left as they are.
TEST_F(KanteloDesktop, AnswersWithTheVersionOfTheDistributionsPackage) {
  const std::string fixture = testing::testdataPath();
  if (!std::filesystem::is_directory("/var/lib/dpkg") || !std::filesystem::is_directory("/usr/share/applications")) {
    GTEST_SKIP() << "no /var/lib/dpkg or /usr/share/applications to stand in for";
  }
  const std::string report = tree.path("report");
  const int result = drevix::testing::inPrivateMounts([&] {
    for (const char* folder : {"/var/lib/dpkg", "/usr/share/applications"}) {
      if (mount((fixture + folder).c_str(), folder, nullptr, MS_BIND, nullptr) != 0) return 10;
    }
    std::string out;
    for (const char* id : {"org.gnome.Mines", "htop", "debian-xterm", "galculator", "org.example.Tool"}) {
      out += run({"-v", "-b", id}, {"XDG_DATA_DIRS=/usr/share", "FLATPAK_SYSTEM_DIR=" + tree.path("none")}).out;
    }
    writeFile(report, out);
    return 0;
  });
  if (result == -1) GTEST_SKIP() << "no mount namespace to be had here";
  ASSERT_EQ(result, 0);
  const drevix::testing::Bytes out = drevix::testing::readFile(report);
  // The user's tool is no package's: its metainfo answers.
  EXPECT_EQ(std::string(out.begin(), out.end()), "40.1\n3.2.2\n379\n2.1.4\n1.4.2\n");
}

// Every file below `root` with its size and modification time.
std::string snapshot(const std::string& root) {
  std::string listing;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    struct stat status;
    if (lstat(entry.path().c_str(), &status) != 0) continue;
    listing += entry.path().string() + " " + std::to_string(status.st_size) + " " +
               std::to_string(status.st_mtim.tv_sec) + "." + std::to_string(status.st_mtim.tv_nsec) + "\n";
  }
  return listing;
}

TEST_F(KanteloDesktop, WritesNothingAndComplainsOfNothing) {
  // Broken data of each kind, where GLib, libyaml or the registry could
  // have something to say.
  const std::string applications = tree.path("home/.local/share/applications/");
  writeText(applications + "bad-group.desktop", "[Desktop \xff Entry]\nName=X\n");
  writeText(applications + "bad-escape.desktop", entryText({"Type=Application", "Name=Bad\\qEscape", "Exec=x"}));
  writeText(applications + "bad-boolean.desktop", entryText({"Type=Application", "Name=B", "Hidden=perhaps"}));
  writeText(tree.path("home/.local/share/metainfo/bad-boolean.metainfo.xml"), "<component><id>bad-boolean</id><");
  writeText(tree.path("flatpak/") + testing::kMinesDeployment + "/deploy", std::string(7, '\xff'));
  const std::string before = snapshot(tree.dir.path());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-v", "-b", "org.gnome.Mines"},
                                             {"-p", "-b", "org.gnome.Mines"},
                                             {"-v", "-b", "bad-boolean"},
                                             {"-v", "-b", "bad-escape"},
                                             {"-v", "-n", "No Such Application"},
                                             {"-p", "-b", "no.such.Application"}}) {
    RunResult result = run(args);
    EXPECT_EQ(result.err, "") << args[2];
    EXPECT_EQ(result.status, 0) << args[2];
  }
  EXPECT_EQ(snapshot(tree.dir.path()), before);
}

TEST_F(KanteloDesktop, OutputThatCannotBeWrittenIsAFailure) {
  std::vector<std::string> all = {"-c", "exec \"$0\" \"$@\" >/dev/full", "/usr/bin/env", "-i",
                                  "XDG_DATA_HOME=" + tree.path("home/.local/share"),
                                  "XDG_DATA_DIRS=" + tree.path("usr/share"), KANTELO_PATH, "-v", "-b",
                                  "org.example.Tool"};
  RunResult result = runProgram("/bin/sh", all);
  EXPECT_EQ(result.err, "");
  EXPECT_EQ(result.status, 1);
}

std::string outputOf(const RegistryRoots& roots, std::vector<std::string> args) {
  return testing::runKanteloInProcess(roots, std::move(args)).out;
}

TEST_F(KanteloDesktop, ABundleComesBeforeAFlatpakAndAFlatpakBeforeTheDistributions) {
  const std::string bundle = tree.path("Applications/Mines.app");
  testing::writeBundle(bundle, {"org.gnome.Mines", "41.0"});
  RegistryRoots roots{{tree.path("Applications")}, tree.roots()};
  EXPECT_EQ(outputOf(roots, {"-v", "-b", "org.gnome.Mines"}), "41.0\n");
  EXPECT_EQ(outputOf(roots, {"-p", "-b", "org.gnome.Mines"}), bundle + "\n");
  // A bundle that matches answers even without a version: nothing.
  testing::writeBundle(bundle, {"org.gnome.Mines", std::nullopt});
  EXPECT_EQ(outputOf(roots, {"-v", "-b", "org.gnome.Mines"}), "");
  roots.applicationFolders.clear();
  EXPECT_EQ(outputOf(roots, {"-v", "-b", "org.gnome.Mines"}), "40.1\n");
  roots.desktop.dataDirectories = {tree.path("usr/share"), tree.path("flatpak/exports/share")};
  roots.desktop.dpkgDatabase.clear();  // else the package's version, the Flatpak's
  EXPECT_EQ(outputOf(roots, {"-v", "-b", "org.gnome.Mines"}), "3.31.4.1\n");
  EXPECT_EQ(outputOf(roots, {"-p", "-b", "org.gnome.Mines"}), tree.path("bin/gnome-mines") + "\n");
}

// What the desktop's files say reaches a terminal: every control, 7-bit or
// 8-bit, in whatever spelling, keeps a path or version from being printed,
// and any other character is printed as it is.
TEST_F(KanteloDesktop, PrintsNoPathOrVersionWithAControlCharacter) {
  const std::string share = tree.path("home/.local/share/");
  const auto appImage = [&](const std::string& id, const std::string& version) {
    const std::string file = tree.path("opt/" + id + ".AppImage");
    makeProgram(file);
    writeText(share + "applications/" + id + ".desktop",
              entryText({"Type=Application", "Name=" + id, "X-AppImage-Version=" + version, "Exec=" + file}));
  };
  const auto released = [&](const std::string& id, const std::string& version) {
    writeText(share + "applications/" + id + ".desktop", entryText({"Type=Application", "Name=" + id, "Exec=htop"}));
    writeText(share + "metainfo/" + id + ".metainfo.xml",
              "<component><id>" + id + "</id><releases><release version=\"" + version +
                  "\"/></releases></component>");
  };
  appImage("esc", "1.0\x1B[2J");
  appImage("utf8-csi", "1.0\xC2\x9B" "2J");
  appImage("del", "1.0\x7F");
  appImage("kept", "1.0-\xC3\xA9\xC3\x9B\xE2\x82\xAC\xF0\x9F\x98\x80");
  released("reference-csi", "2.0&#x9b;2J&#x7f;");
  released("reference-osc", "2.0&#x9d;");
  released("reference-del", "2.0&#x7f;");
  released("reference-kept", "2.0&#xdb;&#x201b;&#xa0;");
  // A snap whose revision folder's name holds a bare CSI byte.
  const std::string rawRevision = tree.path("snap/raw/3\x9B");
  writeText(rawRevision + "/meta/snap.yaml", "name: raw\nversion: \"7\"\n");
  ASSERT_EQ(symlink("3\x9B", tree.path("snap/raw/current").c_str()), 0);
  writeText(tree.path("snapd/desktop/applications/raw_raw.desktop"), entryText({"Type=Application", "Name=Raw"}));
  writeText(tree.path("snap/firefox/3836/meta/snap.yaml"), "name: firefox\nversion: \"120\\x9b\"\n");
  writeFile(tree.path("flatpak/") + testing::kMinesDeployment + "/deploy",
            testing::deployRecord("flathub", "5d2e", 0, {{"appdata-version", "40.1\xC2\x9D"}}));

  const struct {
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {{"-v", "-b", "esc"}, ""},
      {{"-v", "-b", "utf8-csi"}, ""},
      {{"-v", "-b", "del"}, ""},
      {{"-v", "-b", "kept"}, "1.0-\xC3\xA9\xC3\x9B\xE2\x82\xAC\xF0\x9F\x98\x80\n"},
      {{"-v", "-b", "reference-csi"}, ""},
      {{"-v", "-b", "reference-osc"}, ""},
      {{"-v", "-b", "reference-del"}, ""},
      {{"-v", "-b", "reference-kept"}, "2.0\xC3\x9B\xE2\x80\x9B\xC2\xA0\n"},
      {{"-p", "-b", "raw"}, ""},
      // The version beside that path holds no control.
      {{"-v", "-b", "raw"}, "7\n"},
      {{"-v", "-b", "firefox"}, ""},
      {{"-p", "-b", "firefox"}, tree.path("snap/firefox/3836") + "\n"},
      {{"-v", "-b", "org.gnome.Mines"}, ""},
  };
  const RegistryRoots roots{{}, tree.roots()};
  for (const auto& c : cases) EXPECT_EQ(outputOf(roots, c.args), c.out) << c.args[2];
}

}  // namespace
}  // namespace drevix::probe
