#include "programs/kantelo/probe_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace drevix::probe {
namespace {

// One line for what a scan gave: the outcome, then each flag set and each
// setting present.
std::string summary(const ArgumentScan& scan) {
  std::string out;
  switch (scan.outcome) {
    case ScanOutcome::kQuery: out = "query"; break;
    case ScanOutcome::kUsage: out = "usage"; break;
    case ScanOutcome::kBadFlag: out = "bad " + std::string(scan.badFlag ? scan.badFlag : "(null)"); break;
  }
  const ProbeOptions& options = scan.options;
  if (options.pathFlag) out += " p";
  if (options.versionFlag) out += " v";
  if (options.bundleIdentifier) out += " b=" + std::string(textBytes(*options.bundleIdentifier));
  if (options.applicationName) out += " n=" + std::string(textBytes(*options.applicationName));
  if (options.defaultPath) out += " f=" + std::string(textBytes(*options.defaultPath));
  return out;
}

TEST(ProbeOptions, ScansArgumentsLeftToRight) {
  const struct {
    std::vector<std::string> args;
    const char* expected;
  } cases[] = {
      {{}, "query"},
      {{"-p"}, "query p"},
      {{"-P", "-V"}, "query p v"},
      {{"-pv"}, "query p"},
      {{"-Version"}, "query v"},
      {{"-", "word", "p", ""}, "query"},
      {{"-b", "com.a", "-n", "A.app", "-f", "/x"}, "query b=com.a n=A.app f=/x"},
      {{"-B", "com.a", "-N", "A.app", "-F", "/x"}, "query b=com.a n=A.app f=/x"},
      {{"-bundle", "com.a"}, "query b=com.a"},
      {{"-b", "A", "-b", "B", "-p"}, "query p b=B"},
      {{"-b", "-p"}, "query b=-p"},
      {{"-n", "-h"}, "query n=-h"},
      {{"-f", "-x"}, "query f=-x"},
      {{"-p", "-b"}, "query p"},
      {{"-b", "Caf\xE9"}, "query"},
      {{"-b", "A", "-b", "Caf\xE9"}, "query"},
      {{"-b", ""}, "query b="},
      {{"-h"}, "usage"},
      {{"-p", "-H"}, "usage p"},
      {{"-h", "-x"}, "usage"},
      {{"-x", "-h"}, "bad -x"},
      {{"-xyz"}, "bad -xyz"},
      {{"--p"}, "bad --p"},
      {{"-p", "-\xC3\xA9", "-v"}, "bad -\xC3\xA9 p"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "Kantelo");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::string label;
    for (const std::string& arg : c.args) label += " '" + arg + "'";
    EXPECT_EQ(summary(scanArguments(static_cast<int>(c.args.size()) + 1, argv.data())), c.expected) << label;
  }
}

}  // namespace
}  // namespace drevix::probe
