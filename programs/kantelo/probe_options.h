// Kantelo's command line: options are read left to right, and an option's
// second character alone says which it is.
#ifndef DREVIX_PROGRAMS_KANTELO_PROBE_OPTIONS_H_
#define DREVIX_PROGRAMS_KANTELO_PROBE_OPTIONS_H_

#include "probe/text/text.h"

namespace drevix::probe {

struct ProbeOptions {
  bool pathFlag = false;
  bool versionFlag = false;
  TextPtr bundleIdentifier;  // absent when not given or not UTF-8
  TextPtr applicationName;   // with its ".app" extension
  TextPtr defaultPath;
};

enum class ScanOutcome {
  kQuery,    // the whole command line was read
  kUsage,    // "-h" came before any bad flag
  kBadFlag,  // an unknown option came before any "-h"
};

struct ArgumentScan {
  ScanOutcome outcome = ScanOutcome::kQuery;
  const char* badFlag = nullptr;  // the whole argument, with kBadFlag
  ProbeOptions options;
};

// Reads argv[1] .. argv[argc - 1]. The scan stops at "-h" or a bad flag.
ArgumentScan scanArguments(int argc, char** argv);

}  // namespace drevix::probe

#endif  // DREVIX_PROGRAMS_KANTELO_PROBE_OPTIONS_H_
