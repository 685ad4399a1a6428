/*
 * Takes one line of secret text from a file, standard input or the controlling terminal into the
 * object's fixed buffer. Both public ways in end at readLine, which fills the buffer and sets the
 * length. They differ in how they come by a descriptor, and the terminal way also switches echo
 * off around the read.
 */
#include "programs/tool/password_input.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/regular_file.h"
#include "common/unique_fd.h"
#include "common/write_all.h"

namespace drevix {

Password::~Password() { sodium_memzero(bytes_, sizeof bytes_); }

namespace {

// A password that cannot be had: the caller's options do not give one.
Error refused(std::string cause) { return {ErrorCode::kInvalidArgument, std::move(cause)}; }

}  // namespace

Error Password::readLine(int fd, const std::string& shown) {
  length_ = 0;
  while (length_ < sizeof bytes_) {
    ssize_t got = read(fd, bytes_ + length_, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return refused("cannot read " + shown + ": " + std::strerror(errno));
    // End of input counts as a line end, so an empty file gives an empty password and no error.
    if (got == 0 || bytes_[length_] == '\n') break;
    ++length_;
  }
  if (length_ > kMaxBytes)
    return refused("the password in " + shown + " is longer than " + std::to_string(kMaxBytes) + " bytes");
  if (length_ > 0 && bytes_[length_ - 1] == '\r') --length_;
  // Clears the line end just read and whatever an earlier, longer line left behind the new one.
  sodium_memzero(bytes_ + length_, sizeof bytes_ - length_);
  return {};
}

Error Password::readFile(const std::string& path) {
  // Only the line is taken: what follows it stays for whoever reads next.
  if (path == "-") return readLine(STDIN_FILENO, "standard input");
  struct stat status;
  UniqueFd fd = openRegularDescriptor(path.c_str(), status);
  if (!fd) return refused("cannot read the password file " + path + ": " + std::strerror(errno));
  return readLine(fd.get(), "the password file " + path);
}

Error Password::prompt(const std::string& question) {
  UniqueFd tty(open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!tty) return refused("no terminal to ask for the password on; give --password-file FILE");
  termios saved;
  if (tcgetattr(tty.get(), &saved) != 0) return refused("cannot turn off the terminal's echo to ask for the password");
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // TCSAFLUSH drops input typed before echo went off, so it is not taken for the password.
  if (tcsetattr(tty.get(), TCSAFLUSH, &quiet) != 0)
    return refused("cannot turn off the terminal's echo to ask for the password");
  writeAll(tty.get(), question);
  Error error = readLine(tty.get(), "the terminal");
  // The read's error is held until the saved settings are put back, so a failed read does not skip
  // this.
  tcsetattr(tty.get(), TCSAFLUSH, &saved);
  writeAll(tty.get(), "\n");
  return error;
}

}  // namespace drevix
