/*
 * Runs a command under strace so that a test can act while it stands still at a chosen system
 * call. runStoppedAt builds the strace command line, startTraced spawns it, and the log file in
 * the scratch folder is polled until it names a stopped process. That id goes to the callback,
 * then the process is continued and strace's own end supplies the result. Both files in the
 * scratch folder have fixed names, so two runs at once need separate folders.
 */
#include "testing/traced_run.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

extern char** environ;

namespace drevix::testing {
namespace {

// Starts strace with `args` in the background, its standard error to
// `errPath`; returns strace's process id.
pid_t startTraced(std::vector<std::string> args, const std::string& errPath) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // The strings must be complete before argv is filled: it holds pointers into them, and a later
  // insert could move them.
  args.insert(args.begin(), kStrace);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, kStrace, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

bool straceWorks() {
  // The probe runs once per process. It traces a real program, because strace may be installed
  // where ptrace is forbidden.
  static const bool works =
      access(kStrace, X_OK) == 0 && runProgram(kStrace, {"-o", "/dev/null", "/bin/true"}).status == 0;
  return works;
}

std::vector<std::string> linesOf(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

RunResult runStoppedAt(const std::string& scratch, const std::vector<std::string>& command, const std::string& call,
                       int nth, const std::string& path, const std::function<void()>& meanwhile) {
  return runStoppedAt(scratch, command, call, nth, path, [&meanwhile](pid_t) { meanwhile(); });
}

RunResult runStoppedAt(const std::string& scratch, const std::vector<std::string>& command, const std::string& call,
                       int nth, const std::string& path, const std::function<void(pid_t)>& meanwhile) {
  std::string log = scratch + "/stop.log", err = scratch + "/stop.err";
  // A log left by an earlier run would tell of a stop that is long over.
  unlink(log.c_str());
  // LeakSanitizer cannot work in a traced process, so its check is turned off for the program.
  std::vector<std::string> args = {"-E", "LSAN_OPTIONS=detect_leaks=0", "-f", "-o", log};
  if (!path.empty()) args.insert(args.end(), {"-P", path});
  args.insert(args.end(), {"-e", "trace=" + call, "-e", "inject=" + call + ":signal=SIGSTOP:when=" + std::to_string(nth)});
  args.insert(args.end(), command.begin(), command.end());
  pid_t strace = startTraced(args, err);
  RunResult result;
  if (strace < 0) return result;
  // Wait until strace reports the program stopped (or strace has ended).
  pid_t tracee = -1;
  int status = 0;
  while (tracee < 0 && waitpid(strace, &status, WNOHANG) == 0) {
    // "1234  --- stopped by SIGSTOP ---", the program's id first.
    for (const auto& line : linesOf(log)) {
      // stoi reads the leading digits and stops at the blank: "1234  --- stopped" gives 1234.
      if (line.find("--- stopped by SIGSTOP ---") != std::string::npos) tracee = std::stoi(line);
    }
    if (tracee < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (tracee < 0) {
    ADD_FAILURE() << "the program was never stopped";
    return result;
  }
  meanwhile(tracee);
  // The outcome is ignored, since the callback may have killed the program already.
  kill(tracee, SIGCONT);
  while (waitpid(strace, &status, 0) < 0 && errno == EINTR) {
  }
  // strace ends as its program did, by the same signal if there was one: SIGKILL gives 128 + 9 =
  // 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  Bytes errBytes = readFile(err);
  result.err.assign(errBytes.begin(), errBytes.end());
  return result;
}

}  // namespace drevix::testing
