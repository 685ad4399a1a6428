#include <cstdio>

#include "programs/kantelo/environment.h"
#include "programs/kantelo/kantelo.h"

int main(int argc, char** argv) {
  using namespace drevix::probe;
  // The program reads the environment and the home; the lookups are given them.
  int status = kanteloMain(argc, argv, standardRegistryRoots(desktopSettingsFromEnvironment()));
  // Closing is the last chance for a write error to show (on a network file
  // system it may show only here).
  if (std::fclose(stdout) != 0) status = 1;
  return status;
}
