#include "applier/tempfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/stdio_file.h"

namespace drevix {
namespace {

constexpr size_t kCopyPiece = 4096;

// Copies all of `in` to `out`. A read error is told apart from the end of
// the file, and an empty source counts as a failed copy.
bool copyContent(FILE* in, FILE* out) {
  unsigned char buffer[kCopyPiece];
  bool copiedAny = false;
  for (;;) {
    size_t got = std::fread(buffer, 1, sizeof buffer, in);
    if (got == 0) break;
    if (std::fwrite(buffer, 1, got, out) != got) return false;
    copiedAny = true;
  }
  return copiedAny && !std::ferror(in) && std::fflush(out) == 0;
}

std::string directoryOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Rewrites an existing target in place: the last resort when its directory
// allows no new file. The target keeps its own owner and mode.
int rewriteInPlace(FILE* in, const char* source, const char* target) {
  FilePtr out = openFile(target, "wb");
  if (!out) return -1;
  bool copied = copyContent(in, out.get());
  if (!closeFile(out) || !copied) return -1;
  unlink(source);
  return 0;
}

}  // namespace

int makeTempFile(char* path) {
  char name[kTempPathSize];
  std::memcpy(name, kTempTemplate, sizeof name);
  mode_t previousMask = umask(022);
  int fd = mkstemp(name);
  umask(previousMask);
  if (fd < 0) return -1;
  close(fd);
  std::memcpy(path, name, sizeof name);
  return 0;
}

int moveIntoPlace(const char* source, const char* target) {
  if (std::rename(source, target) == 0) return 0;

  FilePtr in = openFile(source, "rb");
  if (!in) return -1;
  struct stat sourceStatus;
  if (fstat(fileno(in.get()), &sourceStatus) != 0) return -1;

  std::string sibling = directoryOf(target) + "/.DrevixXXXXXX";
  int fd = mkstemp(sibling.data());
  if (fd < 0) {
    // A full disk would make the rewrite truncate the target and then fail.
    if (errno == ENOSPC || errno == EDQUOT) return -1;
    return rewriteInPlace(in.get(), source, target);
  }
  FilePtr out(fdopen(fd, "wb"));
  if (!out) {
    close(fd);
    unlink(sibling.c_str());
    return -1;
  }
  // Owner before mode: changing the owner may clear set-id bits.
  if (fchown(fd, sourceStatus.st_uid, sourceStatus.st_gid) != 0) {
    // Not allowed for an unprivileged user; the file keeps its own owner.
  }
  bool ok = fchmod(fd, sourceStatus.st_mode & 07777) == 0;
  ok = copyContent(in.get(), out.get()) && ok;
  ok = closeFile(out) && ok;
  if (!ok || std::rename(sibling.c_str(), target) != 0) {
    unlink(sibling.c_str());
    return -1;
  }
  unlink(source);
  return 0;
}

}  // namespace drevix
