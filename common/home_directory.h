// The home directory of the user running the program.
#ifndef DREVIX_COMMON_HOME_DIRECTORY_H_
#define DREVIX_COMMON_HOME_DIRECTORY_H_

#include <string>

namespace drevix {

// From the password database (not from HOME, which a caller may have left
// pointing elsewhere); empty when there is none or it is not absolute.
std::string homeDirectory();

}  // namespace drevix

#endif  // DREVIX_COMMON_HOME_DIRECTORY_H_
