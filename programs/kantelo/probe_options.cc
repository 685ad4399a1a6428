#include "programs/kantelo/probe_options.h"

namespace drevix::probe {
namespace {

// The setting that a value option fills, or null for any other letter.
TextPtr* valueSetting(char letter, ProbeOptions& options) {
  switch (letter) {
    case 'b': return &options.bundleIdentifier;
    case 'n': return &options.applicationName;
    case 'f': return &options.defaultPath;
    default: return nullptr;
  }
}

}  // namespace

ArgumentScan scanArguments(int argc, char** argv) {
  ArgumentScan scan;
  for (int i = 1; i < argc; ++i) {
    const char* argument = argv[i];
    // Plain words and "-" on its own carry no option.
    if (argument[0] != '-' || argument[1] == '\0') continue;
    const char letter = lowerAscii(argument[1]);
    if (letter == 'h') {
      scan.outcome = ScanOutcome::kUsage;
      return scan;
    }
    if (letter == 'p') {
      scan.options.pathFlag = true;
    } else if (letter == 'v') {
      scan.options.versionFlag = true;
    } else if (TextPtr* setting = valueSetting(letter, scan.options)) {
      // The value is taken whatever it looks like; a later one replaces it,
      // and one that is not UTF-8 leaves the setting absent.
      if (i + 1 < argc) *setting = makeText(argv[++i]);
    } else {
      scan.outcome = ScanOutcome::kBadFlag;
      scan.badFlag = argument;
      return scan;
    }
  }
  return scan;
}

}  // namespace drevix::probe
