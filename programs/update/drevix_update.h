// DrevixUpdate's command line: brings an installed folder to a signed
// release (update/updater.h) and tells the outcome as a message and an exit
// status.
#ifndef DREVIX_PROGRAMS_UPDATE_DREVIX_UPDATE_H_
#define DREVIX_PROGRAMS_UPDATE_DREVIX_UPDATE_H_

namespace drevix::update {

int drevixUpdateMain(int argc, char** argv);

}  // namespace drevix::update

#endif  // DREVIX_PROGRAMS_UPDATE_DREVIX_UPDATE_H_
