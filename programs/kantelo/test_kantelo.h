// Kantelo's entry run in this process, so that tests can point it at their
// own trees.
#ifndef DREVIX_PROGRAMS_KANTELO_TEST_KANTELO_H_
#define DREVIX_PROGRAMS_KANTELO_TEST_KANTELO_H_

#include <string>
#include <vector>

#include "probe/registry_roots.h"

namespace drevix::probe::testing {

// What one run of the program's entry, in this process, gave.
struct KanteloRun {
  int status = -1;
  std::string out;  // standard output, caught in a file
};

// Runs Kantelo's entry with `args` (the program name is added) against
// `roots`.
KanteloRun runKanteloInProcess(const RegistryRoots& roots, std::vector<std::string> args);

}  // namespace drevix::probe::testing

#endif  // DREVIX_PROGRAMS_KANTELO_TEST_KANTELO_H_
