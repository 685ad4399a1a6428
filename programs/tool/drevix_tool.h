// The DrevixTool command line: it reads the options, runs the command named
// and turns what the command reports into messages and an exit status.
#ifndef DREVIX_PROGRAMS_TOOL_DREVIX_TOOL_H_
#define DREVIX_PROGRAMS_TOOL_DREVIX_TOOL_H_

#include <string>

#include "programs/tool/tool_help.h"

namespace drevix {

// Runs the program on its arguments (argv[0] is the program's name) and
// returns the exit status: 0 success, 1 failure or faults found, 2 usage.
// A program's whole run: it installs the signal handlers and closes
// standard output at the end, since a result that cannot be written out
// is a failure too.
int drevixToolMain(int argc, char** argv);

}  // namespace drevix

#endif  // DREVIX_PROGRAMS_TOOL_DREVIX_TOOL_H_
