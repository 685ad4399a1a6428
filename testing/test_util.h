// Helpers shared by the test suites: scratch directories, whole-file I/O,
// running a built program, and patch files made from hand-built deltas.
#ifndef DREVIX_TESTING_TEST_UTIL_H_
#define DREVIX_TESTING_TEST_UTIL_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "authoring/entry_writer.h"

namespace drevix::testing {

using Bytes = std::vector<uint8_t>;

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

Bytes bytesOf(const std::string& text);
Bytes randomBytes(size_t size, uint64_t seed);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};

// Runs `program` with `args` (argv[0] is added), no standard input, and
// collects both output streams.
RunResult runProgram(const std::string& program, const std::vector<std::string>& args);

// Names of the files in /tmp whose names start with `prefix`.
std::vector<std::string> tmpFilesWithPrefix(const std::string& prefix);

// The simplest valid delta: add new over old position by position, then the
// rest of the new content as extra bytes.
Delta positionalDelta(const Bytes& oldContent, const Bytes& newContent);

EntryIdentity identityOf(const Bytes& oldContent, const Bytes& newContent, uint64_t newTime);

// One entry turning `oldContent` into `newContent` via `delta`.
Bytes entryBytes(const Bytes& oldContent, const Bytes& newContent, const Delta& delta,
                 uint64_t newTime = kUnixEpochAsFileTime);

// A patch file of the given entries, with the matching count.
Bytes patchFileOf(const std::vector<Bytes>& entries);

}  // namespace drevix::testing

#endif  // DREVIX_TESTING_TEST_UTIL_H_
