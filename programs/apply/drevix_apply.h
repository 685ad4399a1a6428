// The DrevixApply command line: options, the lookup, the application, and
// the one message and exit status that tell the outcome.
#ifndef DREVIX_PROGRAMS_APPLY_DREVIX_APPLY_H_
#define DREVIX_PROGRAMS_APPLY_DREVIX_APPLY_H_

namespace drevix {

// Runs the program on its arguments (argv[0] is the program's name) and
// returns the exit status. Everything it writes goes to standard error.
int drevixApplyMain(int argc, char** argv);

}  // namespace drevix

#endif  // DREVIX_PROGRAMS_APPLY_DREVIX_APPLY_H_
