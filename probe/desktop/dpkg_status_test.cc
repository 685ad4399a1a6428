/*
 * Runs installedVersion over a recorded dpkg status file and over small hand-written ones, each
 * time comparing the version found with the one expected. The tables share one helper, versionOr,
 * which turns a missing version into a marker string, so that found and not found can stand in the
 * same column. The first test uses the test data, the second varies only the Status line, and the
 * third varies the layout around and inside a paragraph.
 */
#include "probe/desktop/dpkg_status.h"

#include <gtest/gtest.h>

#include <string>

#include "common/regular_file.h"
#include "probe/desktop/test_desktop.h"

namespace drevix::probe {
namespace {

// Returned in place of an empty result. It is unlike every version in the tables, so a wrong find
// and a wrong miss both show up as a plain string mismatch.
constexpr const char* kNothing = "<nothing>";

// With an empty architecture, a paragraph of whatever architecture matches: libglib2.0-0 is found
// under "amd64" and under "", but not under "i386".
std::string versionOr(std::string_view status, std::string_view package, std::string_view architecture = "") {
  return installedVersion(status, package, architecture).value_or(kNothing);
}

TEST(DpkgStatus, ReadsTheVersionsOfInstalledPackagesOnly) {
  // value() throws when the file cannot be read. With an empty text instead, the rows that expect
  // nothing would pass without having tested anything.
  const std::string status =
      readRegularFile(testing::testdataPath() + "/var/lib/dpkg/status", kMaxDpkgStatusSize).value();
  const struct {
    const char* package;
    const char* architecture;
    const char* version;
  } cases[] = {
      {"gnome-mines", "", "1:40.1-1"},
      {"galculator", "", "2.1.4-1.2"},
      {"vim-common", "", "2:9.0.1378-2+deb12u2"},
      {"xterm", "", "379-1"},  // the last paragraph
      {"libglib2.0-0", "amd64", "2.74.6-2+deb12u9"},
      {"libglib2.0-0", "", "2.74.6-2+deb12u9"},
      {"libglib2.0-0", "i386", kNothing},
      {"mousepad", "", kNothing},  // to be removed: deinstall ok installed
      {"vim", "", kNothing},       // only a prefix of vim-common
      {"common", "", kNothing},
      {"libc6", "", kNothing},  // named in Depends lines only
  };
  // The rows that expect nothing matter as much as the others: "vim" and "common" are parts of the
  // name vim-common, so they fail if names are compared by prefix or by substring instead of
  // whole.
  for (const auto& c : cases) {
    EXPECT_EQ(versionOr(status, c.package, c.architecture), c.version) << c.package << ":" << c.architecture;
  }
}

// A version counts when dpkg wants the package kept (install or hold), the middle word is ok, and
// the state is installed or one of the two trigger states. Every other row changes at least one of
// the three words, down to an empty Status value.
TEST(DpkgStatus, CountsOnlyWhatDpkgHasInstalled) {
  const struct {
    const char* status;
    const char* version;
  } cases[] = {
      {"install ok installed", "1.0-1"},
      {"hold ok installed", "1.0-1"},
      {"install ok triggers-pending", "1.0-1"},
      {"install ok triggers-awaited", "1.0-1"},
      {"deinstall ok installed", kNothing},
      {"purge ok installed", kNothing},
      {"deinstall ok config-files", kNothing},
      {"install ok half-installed", kNothing},
      {"install ok unpacked", kNothing},
      {"install ok half-configured", kNothing},
      {"install reinstreq installed", kNothing},
      {"unknown ok not-installed", kNothing},
      {"", kNothing},
  };
  for (const auto& c : cases) {
    // Name and version stay the same in every row, so the Status value alone decides the outcome.
    const std::string status = std::string("Package: tool\nStatus: ") + c.status + "\nVersion: 1.0-1\n";
    EXPECT_EQ(versionOr(status, "tool"), c.version) << c.status;
  }
}

TEST(DpkgStatus, PassesOverWhatIsNotAnInstalledPackagesParagraph) {
  // Put after a paragraph that must be passed over. Its version 2.0-1 differs from the 1.0-1 and 9
  // of the decoys before it, so the result tells which paragraph was read.
  const std::string installed = "Package: tool\nStatus: install ok installed\nArchitecture: amd64\nVersion: 2.0-1\n";
  // The rows with binary bytes give std::string an explicit length, because a string built from
  // the literal alone would end at its first zero byte. The lengths 5, 4 and 6 count those zeros
  // and must be adjusted together with the literals.
  const struct {
    const char* what;
    std::string status;
    const char* version;
  } cases[] = {
      {"no final line end", "Package: tool\nStatus: install ok installed\nVersion: 2.0-1", "2.0-1"},
      {"blanks around the value", "Package: tool\nStatus:   install ok installed \t\nVersion:\t2.0-1  \n", "2.0-1"},
      {"a Version without a value", "Package: tool\nStatus: install ok installed\nVersion:\n", kNothing},
      {"a Version of blanks at the end", "Package: tool\nStatus: install ok installed\nVersion:   ", kNothing},
      {"no Version", "Package: tool\nStatus: install ok installed\n\n" + installed, "2.0-1"},
      {"no Status", "Package: tool\nVersion: 1.0-1\n\n" + installed, "2.0-1"},
      {"the Version of the next paragraph", "Package: tool\nStatus: install ok installed\n\nVersion: 1.0-1\n",
       kNothing},
      {"a field name in a description",
       "Package: other\nDescription: x\n Package: tool\n Status: install ok installed\n Version: 9\n\n" + installed,
       "2.0-1"},
      {"a longer name", "Package: tool-extra\nStatus: install ok installed\nVersion: 1.0-1\n", kNothing},
      {"another case", "package: tool\nStatus: install ok installed\nVersion: 1.0-1\n", kNothing},
      {"binary bytes around it", std::string("\0\xff\x9b\n\n", 5) + installed + std::string("\n\x01\x02\0", 4),
       "2.0-1"},
      {"binary bytes in it",
       "Package: tool\n" + std::string("\0\xfe: x\n", 6) + "Status: install ok installed\nVersion: 3\n", "3"},
      {"the first installed paragraph of several",
       "Package: tool\nStatus: deinstall ok config-files\nArchitecture: i386\nVersion: 1.0-1\n\n" + installed,
       "2.0-1"},
      {"nothing at all", "", kNothing},
      {"a paragraph cut short", "Package: tool\n", kNothing},
  };
  for (const auto& c : cases) EXPECT_EQ(versionOr(c.status, "tool"), c.version) << c.what;
  // The same paragraph, asked for by architecture: its Architecture line says amd64, so arm64
  // finds nothing although name and status fit.
  EXPECT_EQ(versionOr(installed, "tool", "amd64"), "2.0-1");
  EXPECT_EQ(versionOr(installed, "tool", "arm64"), kNothing);
}

}  // namespace
}  // namespace drevix::probe
