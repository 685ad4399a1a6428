// The home directory of the user running the program, for the programs to
// read and hand to the library: library code takes the home folder as a
// parameter.
#ifndef DREVIX_COMMON_HOME_DIRECTORY_H_
#define DREVIX_COMMON_HOME_DIRECTORY_H_

#include <string>

namespace drevix {

// From the password database (not from HOME, which a caller may have left
// pointing elsewhere), safe on any thread; empty when there is none or it is
// not absolute.
std::string homeDirectory();

}  // namespace drevix

#endif  // DREVIX_COMMON_HOME_DIRECTORY_H_
