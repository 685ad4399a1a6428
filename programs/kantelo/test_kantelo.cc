#include "programs/kantelo/test_kantelo.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

#include "programs/kantelo/kantelo.h"
#include "testing/test_util.h"

namespace drevix::probe::testing {

KanteloRun runKanteloInProcess(const RegistryRoots& roots, std::vector<std::string> args) {
  drevix::testing::TempDir scratch;
  const std::string file = scratch.file("stdout");
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int sink = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (saved < 0 || sink < 0) throw std::runtime_error("cannot redirect standard output");
  dup2(sink, STDOUT_FILENO);
  close(sink);
  args.insert(args.begin(), "Kantelo");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  KanteloRun run;
  run.status = kanteloMain(static_cast<int>(args.size()), argv.data(), roots);
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  drevix::testing::Bytes out = drevix::testing::readFile(file);
  run.out.assign(out.begin(), out.end());
  return run;
}

}  // namespace drevix::probe::testing
