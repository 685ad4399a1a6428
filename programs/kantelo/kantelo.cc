#include "programs/kantelo/kantelo.h"

#include <cstddef>
#include <cstdio>
#include <utility>

#include "probe/bundle/bundle.h"
#include "probe/bundle/location.h"
#include "probe/bundle/registry.h"
#include "probe/desktop/desktop_registry.h"
#include "programs/kantelo/probe_options.h"

namespace drevix::probe {
namespace {

// Room for 255 bytes of path or version and the terminating NUL.
constexpr size_t kOutputBufferSize = 256;

// Each printing step says whether standard output took its text. Once one
// fails nothing more is printed, and the run fails.
bool printLine(const char* line) { return std::puts(line) >= 0; }

bool printUsage() {
  static constexpr const char* kLines[] = {
      "Kantelo, a tool to probe installed applications",
      "",
      // The program's fixed text, not the package's version: it stays 1.0.
      "Version 1.0",
      "",
      "   usage: Kantelo [-hpv] [-b AppBundleID] [-n AppName] [-f DefaultPath]",
      "",
      "   -h -H      print this message",
      "   -p -P      print full application path",
      "   -v -V      print application version",
      "   -b -B      specify application bundle ID",
      "   -n -N      specify application name (including .app extension)",
      "   -f -F      specify optional default path to check for application",
      "",
      "Only one query can be processed at a time.",
      "At least one of AppBundleID or AppName must be present.",
  };
  for (const char* line : kLines) {
    if (!printLine(line)) return false;
  }
  return true;
}

// A bundle counts as found only with both a location and a version; an
// application the desktop knows of answers with what it has.
// Members go in reverse order: the bundle, which owns the version, first.
struct Application {
  LocationPtr location;
  BundlePtr bundle;
  const InfoValue* version = nullptr;
  DesktopApplicationPtr desktop;

  bool found() const { return (location && version != nullptr) || desktop; }
};

Application applicationAt(LocationPtr location) {
  Application application;
  if (!location) return application;
  application.bundle = makeBundle(*location);
  if (application.bundle) application.version = infoValue(*application.bundle, "CFBundleVersion");
  application.location = std::move(location);
  return application;
}

// The default path, then the bundles, then what the desktop knows: the
// desktop answers only when no bundle matches.
Application lookUpApplication(const ProbeOptions& options, const RegistryRoots& roots) {
  // A bundle with a version at the default path answers without a look at
  // the registry, whatever identifier or name was asked for.
  if (options.defaultPath) {
    Application atDefault = applicationAt(makeDirectoryLocation(*options.defaultPath));
    if (atDefault.found()) return atDefault;
  }
  const Text* identifier = options.bundleIdentifier.get();
  const Text* name = options.applicationName.get();
  RegistryAnswer answer = findApplication(roots.applicationFolders, identifier, name);
  if (answer.status == kRegistryFound) return applicationAt(std::move(answer.location));
  Application application;
  application.desktop = findDesktopApplication(roots.desktop, identifier, name);
  return application;
}

// The path wins over the version when both are asked for. What does not fit
// the buffer is not printed at all.
bool printAnswer(const ProbeOptions& options, const Application& application) {
  if (!application.found()) return true;
  char buffer[kOutputBufferSize] = {};
  bool written = false;
  if (application.desktop) {
    written = options.pathFlag ? writeDesktopApplicationPath(*application.desktop, buffer, sizeof buffer)
                               : writeDesktopApplicationVersion(*application.desktop, buffer, sizeof buffer);
  } else {
    written = options.pathFlag ? writeLocationPath(*application.location, buffer, sizeof buffer)
                               : writeValueText(*application.version, buffer, sizeof buffer);
  }
  buffer[kOutputBufferSize - 1] = '\0';
  return !written || printLine(buffer);
}

// Standard output holds what was printed until it is flushed; a failure
// there (a full disk) is a failure of the run, whatever came before.
int finish(bool printed, int status) { return std::fflush(stdout) == 0 && printed ? status : 1; }

}  // namespace

int kanteloMain(int argc, char** argv, const RegistryRoots& roots) {
  if (argc < 2) return finish(printUsage(), 0);
  ArgumentScan scan = scanArguments(argc, argv);
  if (scan.outcome == ScanOutcome::kBadFlag) {
    return finish(std::printf("Kantelo: Bad Flag '%s'.\n", scan.badFlag) >= 0 && printUsage(), 1);
  }
  const ProbeOptions& options = scan.options;
  if (scan.outcome == ScanOutcome::kUsage || (!options.pathFlag && !options.versionFlag)) {
    return finish(printUsage(), 0);
  }
  return finish(printAnswer(options, lookUpApplication(options, roots)), 0);
}

}  // namespace drevix::probe
