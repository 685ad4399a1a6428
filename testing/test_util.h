// Helpers shared by the test suites: scratch directories, whole-file I/O,
// running a built program, private namespaces and system call filters.
// Patch files made from hand-built deltas are testing/patch_fixtures.h's,
// so that a test of anything else links no delta engine.
#ifndef DREVIX_TESTING_TEST_UTIL_H_
#define DREVIX_TESTING_TEST_UTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "digest/md5.h"

namespace drevix::testing {

using Bytes = std::vector<uint8_t>;

// AddressSanitizer reserves terabytes of address space up front and handles
// running out of memory itself, so tests that cap the address space cannot
// run under it. GCC and clang announce it differently.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kUnderAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kUnderAddressSanitizer = true;
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif
#else
inline constexpr bool kUnderAddressSanitizer = false;
#endif

// A fresh directory, removed with everything in it when the object dies.
class TempDir {
 public:
  explicit TempDir(const std::string& parent = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void removeTree(const std::string& path);

void writeFile(const std::string& path, const Bytes& bytes);
void writeFile(const std::string& path, const std::string& text);
Bytes readFile(const std::string& path);
bool fileExists(const std::string& path);

// Folders and files deeper than PATH_MAX lets a path name, reached one name
// at a time. makeDeepFolders makes `levels` folders named `name`, each in
// the one before, below `base` (made too when missing), and returns the path
// of the deepest, or an empty string when one cannot be made.
std::string makeDeepFolders(const std::string& base, const std::string& name, int levels);
// open(2) of `path`, of any length: -1 with errno set when it fails.
int openDeep(const std::string& path, int flags, mode_t mode = 0);
void writeDeepFile(const std::string& path, const Bytes& bytes);
Bytes readDeepFile(const std::string& path);

Bytes bytesOf(const std::string& text);
Digest digestOf(const Bytes& content);
Bytes randomBytes(size_t size, uint64_t seed);
// The parts one after another.
Bytes join(const std::vector<Bytes>& parts);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `program` with `args` (argv[0] is added), standard input at its end
// (/dev/null), and collects both output streams.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args);

struct RunOptions {
  // When set, standard output goes to this existing file, opened for
  // writing without creating or truncating it (/dev/full, say), and `out`
  // stays empty.
  std::string stdoutPath;
  // Standard error on a new pseudo-terminal instead of a pipe; `err` holds
  // what the terminal received (line ends as "\r\n").
  bool stderrOnTerminal = false;
  // When set, what the program finds on standard input, a pipe that ends
  // after it (at most 64 KiB, written before the program starts).
  std::optional<std::string> stdinText;
  // Called while the program runs, each time output arrives, with what
  // arrived so far; it may act on it (release a lock the program waits on).
  std::function<void(const RunResult& soFar)> onOutput;
};

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options);

// runProgram in a child whose whole address space is `kib` KiB (ulimit -v):
// a program that tried to hold more than that fails. Not under
// AddressSanitizer (kUnderAddressSanitizer), which reserves far more.
RunResult runInAddressSpace(size_t kib, const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options = {});
// Empty when `terminal`, what a terminal received, is a progress line
// whose first text begins with `start`, rewritten in place with carriage
// returns and blanked out at the end, then `after`; else what is wrong.
std::string checkProgressLine(const std::string& terminal, const std::string& start, const std::string& after = {});

// Names of the files in /tmp whose names start with `prefix`.
std::vector<std::string> tmpFilesWithPrefix(const std::string& prefix);
}  // namespace drevix::testing

namespace drevix::testing {

// Runs `body` in a forked child that has its own mount namespace, with every
// mount private to it, so the body may mount file systems (a small tmpfs, a
// read-only bind) without touching the machine. Without root the child first
// enters a user namespace of its own, in which it is root. Returns the
// body's result (0..255), or -1 when neither kind of namespace can be had.
int inPrivateMounts(const std::function<int()>& body);

// Runs `body` in a forked child under the unprivileged user "nobody", for
// checks that permissions would not stop the superuser. Returns the body's
// result (0..255), or -1 when the identity cannot be changed.
int asNobody(const std::function<int()>& body);

// What a program run by runWithPrivateTmp did and left.
struct IsolatedRun {
  int namespaceResult = -1;  // -1: no namespace could be had; 0: it ran; else its preparation failed
  RunResult result;
  std::vector<std::string> leftInTmp;  // every name in the private /tmp afterwards
  std::string inspection;              // what `inspect` saw in the namespace afterwards
  bool ran() const { return namespaceResult == 0; }
};

// Runs `command` (the program's path first, then its arguments) in a
// private mount namespace with a fresh tmpfs of `tmpBytes` on /tmp, after
// `prepare` has mounted or made whatever more the case needs; then
// `inspect` looks around inside. `scratch` is a directory outside /tmp that
// carries the report out. The program must not lie under /tmp either.
IsolatedRun runWithPrivateTmp(
    const std::string& scratch, const std::vector<std::string>& command,
    const std::function<bool()>& prepare = [] { return true; },
    const std::function<std::string()>& inspect = [] { return std::string(); }, size_t tmpBytes = 1 << 20);

// From now on, in this process and every program it starts, fallocate
// fails with EOPNOTSUPP, as on a file system that cannot set room aside.
// Call it in a forked child. False when no system call filter can be had.
bool withoutFallocate();
// The same for renameat2 with RENAME_EXCHANGE, which then fails with
// EINVAL, as on a file system that cannot exchange two names.
bool withoutRenameExchange();
// The same for fsync and fdatasync, which then fail with EIO, as on a disk
// that cannot write.
bool withFailingSyncs();

// Runs `body` in a forked child, for what must not touch this process (a
// system call filter, say). Returns its result (0..254).
int inChild(const std::function<int()>& body);

// Mounts a tmpfs of `bytes` bytes on `dir` (in a private namespace).
bool mountTmpfs(const std::string& dir, size_t bytes);
// Makes `dir` a read-only view of itself (in a private namespace).
bool mountReadOnly(const std::string& dir);

}  // namespace drevix::testing

namespace drevix::testing {

// An open "rb" stream on a test file, closed when it goes.
class FilePtrForTest {
 public:
  explicit FilePtrForTest(const std::string& path) : file_(std::fopen(path.c_str(), "rb")) {}
  ~FilePtrForTest() {
    if (file_ != nullptr) std::fclose(file_);
  }
  FilePtrForTest(const FilePtrForTest&) = delete;
  FilePtrForTest& operator=(const FilePtrForTest&) = delete;
  FILE* get() const { return file_; }

 private:
  FILE* file_;
};

}  // namespace drevix::testing

#endif  // DREVIX_TESTING_TEST_UTIL_H_
