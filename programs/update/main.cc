/*
 * Hands the process arguments to drevixUpdateMain and returns its result.
 */
#include "programs/update/drevix_update.h"

int main(int argc, char** argv) { return drevix::update::drevixUpdateMain(argc, argv); }
