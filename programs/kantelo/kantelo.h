// The Kantelo program: one query about an installed application, answered
// with its path or version on standard output, or with nothing.
#ifndef DREVIX_PROGRAMS_KANTELO_KANTELO_H_
#define DREVIX_PROGRAMS_KANTELO_KANTELO_H_

#include "probe/registry_roots.h"

namespace drevix::probe {

// Runs the program on its arguments (argv[0] is the program's name), with
// the registry searching `roots`, and returns the exit status: 1 after a
// bad flag or when standard output did not take what was printed (standard
// output is flushed before it returns), else 0. Everything it prints goes to
// standard output.
int kanteloMain(int argc, char** argv, const RegistryRoots& roots);

}  // namespace drevix::probe

#endif  // DREVIX_PROGRAMS_KANTELO_KANTELO_H_
