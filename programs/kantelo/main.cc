#include <cstdio>

#include "programs/kantelo/kantelo.h"

int main(int argc, char** argv) {
  int status = drevix::probe::kanteloMain(argc, argv, drevix::probe::standardRegistryRoots());
  // Closing is the last chance for a write error to show (on a network file
  // system it may show only here).
  if (std::fclose(stdout) != 0) status = 1;
  return status;
}
