#include <malloc.h>

#include "programs/tool/drevix_tool.h"

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // A malloc arena per build thread reserves 64 MiB of address space that
  // is mostly never used: under a limit on address space, a run with more
  // of it could fail where one with less succeeded. The builds, measured,
  // are no slower sharing one arena.
  mallopt(M_ARENA_MAX, 1);
#endif
  return drevix::drevixToolMain(argc, argv);
}
