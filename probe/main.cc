#include "probe/kantelo.h"

int main(int argc, char** argv) {
  return drevix::probe::kanteloMain(argc, argv, drevix::probe::standardApplicationFolders());
}
