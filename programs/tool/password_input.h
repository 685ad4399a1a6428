// The password of a secret key, typed at the terminal or read from the
// first line of a file or of standard input; never from the command line,
// where other users can read it. It lives in one fixed buffer that is wiped
// when it goes.
#ifndef DREVIX_PROGRAMS_TOOL_PASSWORD_INPUT_H_
#define DREVIX_PROGRAMS_TOOL_PASSWORD_INPUT_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "drevix/errors.h"

namespace drevix {

class Password {
 public:
  static constexpr size_t kMaxBytes = 1024;  // minisign's own bound

  Password() = default;
  ~Password();
  Password(const Password&) = delete;
  Password& operator=(const Password&) = delete;

  std::string_view view() const { return {bytes_, length_}; }

  // The first line of `path` ("-": of standard input), without its line
  // end. Fails (kInvalidArgument) with why it cannot be had.
  Error readFile(const std::string& path);
  // Asks on the controlling terminal, without echo.
  Error prompt(const std::string& question);

 private:
  // Keeps what `fd` gives up to the first line end.
  Error readLine(int fd, const std::string& shown);

  char bytes_[kMaxBytes + 2] = {};
  size_t length_ = 0;
};

}  // namespace drevix

#endif  // DREVIX_PROGRAMS_TOOL_PASSWORD_INPUT_H_
