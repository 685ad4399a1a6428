/*
 * Passes the command line to drevixApplyMain and exits with its result.
 */
#include "programs/apply/drevix_apply.h"

int main(int argc, char** argv) { return drevix::drevixApplyMain(argc, argv); }
