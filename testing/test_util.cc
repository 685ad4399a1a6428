/*
 * Gives tests their scratch files, contents and patch entries, and runs programs or test code
 * under controlled conditions. A program is spawned with its output captured through pipes or a
 * pseudo-terminal, and one loop gathers that output until both streams end. Anything that changes
 * the process itself, such as mounts, user or system call filters, is meant for a forked child, so
 * that it ends with the child and the test process stays as it was. Such a child hands back a
 * small exit code, and larger results travel through files.
 */
#include "testing/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "common/unique_fd.h"
#include "common/write_all.h"
#include "format/bzip2_reader.h"

extern char** environ;

namespace drevix::testing {

// mkdtemp writes the chosen name into `pattern` itself, so the path is taken from there
// afterwards.
TempDir::TempDir(const std::string& parent) {
  std::string pattern = parent + "/drevix-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() { removeTree(path_); }

// Errors are ignored throughout, so a path that is already gone is fine.
void removeTree(const std::string& path) {
  std::error_code ignored;
  // Tests take write permission away; give it back so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    // Removing a name needs write permission on its folder, not on the file, so folders are
    // enough. The iterator descends when it is advanced, so a closed folder is opened up just
    // before it is entered.
    if (it->is_directory(ignored)) chmod(it->path().c_str(), 0700);
  }
  // The iterator yields what lies below `path`, not `path` itself.
  chmod(path.c_str(), 0700);
  std::filesystem::remove_all(path, ignored);
}

void writeFile(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

void writeFile(const std::string& path, const std::string& text) { writeFile(path, bytesOf(text)); }

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// lstat does not follow links, so a symbolic link whose target is missing still counts as
// existing.
bool fileExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Goes down one folder at a time by descriptor, so the result may be longer than the system
// accepts in one call: 20 levels of a 255-byte name add 20 * 256 = 5120 bytes, past the 4096 of
// PATH_MAX. Returns an empty string when a level cannot be opened.
std::string makeDeepFolders(const std::string& base, const std::string& name, int levels) {
  mkdir(base.c_str(), 0755);
  std::string path = base;
  int fd = open(base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  for (int level = 0; fd >= 0 && level < levels; ++level) {
    // The result is not looked at: a folder that is already there will do, and any other failure
    // shows in the openat below.
    mkdirat(fd, name.c_str(), 0755);
    int next = openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    close(fd);
    fd = next;
    path += "/" + name;
  }
  if (fd < 0) return "";
  close(fd);
  return path;
}

// The counterpart of makeDeepFolders for paths too long for one open. For "/a/b" it opens "/",
// skips the empty part before the first slash, opens "a" as a mere step and "b" with the caller's
// flags. Returns -1 with errno set when a part cannot be opened.
int openDeep(const std::string& path, int flags, mode_t mode) {
  int fd = open(path.starts_with('/') ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  size_t start = 0;
  while (fd >= 0 && start < path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    bool last = end == path.size();
    if (end > start) {
      int next = openat(fd, path.substr(start, end - start).c_str(), last ? flags : O_PATH | O_DIRECTORY | O_CLOEXEC,
                        mode);
      // close may change errno, and the caller should see why openat failed.
      int cause = errno;
      close(fd);
      errno = cause;
      fd = next;
    }
    start = end + 1;
  }
  return fd;
}

void writeDeepFile(const std::string& path, const Bytes& bytes) {
  int fd = openDeep(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool written = fd >= 0 && writeAll(fd, bytes.data(), bytes.size());
  // Closed before the throw, so that a failed write leaves no descriptor open.
  if (fd >= 0) close(fd);
  if (!written) throw std::runtime_error("cannot write " + path);
}

Bytes readDeepFile(const std::string& path) {
  int fd = openDeep(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("cannot read " + path);
  Bytes content;
  uint8_t buffer[65536];
  ssize_t got;
  while ((got = read(fd, buffer, sizeof buffer)) > 0) content.insert(content.end(), buffer, buffer + got);
  close(fd);
  if (got < 0) throw std::runtime_error("cannot read " + path);
  return content;
}

Digest digestOf(const Bytes& content) {
  Digest digest;
  digestBuffer(content.data(), static_cast<int64_t>(content.size()), digest);
  return digest;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes join(const std::vector<Bytes>& parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

// The same seed gives the same bytes on every machine, as the generator's output is fixed by the
// standard and words are split low byte first. Ten bytes take the whole first word and the two low
// bytes of the second, so a shorter result is a prefix of a longer one.
Bytes randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  Bytes bytes(size);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = random();
    for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  return bytes;
}

namespace {

// The descriptors that carry the child's output: pipes, or a terminal.
struct ChildStreams {
  // A value of -1 means not open. Whoever closes one of these early must set it back to -1, or the
  // destructor would close that number again, perhaps after it was reused.
  int in[2] = {-1, -1};
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  int master = -1;  // the terminal's side that the parent reads
  int slave = -1;   // held open by the parent as well, see kTerminalEnd

  ~ChildStreams() {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1], master, slave}) {
      if (fd >= 0) close(fd);
    }
  }
};

// O_NOCTTY keeps the terminal from becoming the test's own controlling terminal. What is open when
// this throws is closed by the destructor of `streams`.
void openTerminal(ChildStreams& streams) {
  streams.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (streams.master < 0 || grantpt(streams.master) != 0 || unlockpt(streams.master) != 0) {
    throw std::runtime_error("no pseudo-terminal");
  }
  streams.slave = open(ptsname(streams.master), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (streams.slave < 0) throw std::runtime_error("cannot open the pseudo-terminal");
}

// Marks the end of what the child wrote to the terminal. A terminal never
// reports an end of its own while the parent holds it open, and the child's
// last bytes may still be on their way when it has exited; written after
// them, the marker arrives after them.
const std::string kTerminalEnd = "\x01runProgram: end of output\x02";

// Returns whether to go on reading: an interrupted read counts as yes, an end or any other error
// as no.
bool readInto(int fd, std::string& sink) {
  char buffer[65536];
  ssize_t got = read(fd, buffer, sizeof buffer);
  if (got > 0) sink.append(buffer, static_cast<size_t>(got));
  return got > 0 || (got < 0 && errno == EINTR);
}

}  // namespace

RunResult runProgram(const std::string& program, const std::vector<std::string>& args) {
  return runProgram(program, args, RunOptions{});
}

// The program and its arguments reach the shell as $0 and $@, so they need no quoting. exec puts
// the program in the shell's place, so the status is the program's own, and if the limit cannot be
// set the program is not started. The limit is in KiB: 262144 stands for 256 MiB.
RunResult runInAddressSpace(size_t kib, const std::string& program, const std::vector<std::string>& args,
                            const RunOptions& options) {
  std::vector<std::string> shellArgs = {"-c", "ulimit -v " + std::to_string(kib) + " && exec \"$0\" \"$@\"", program};
  shellArgs.insert(shellArgs.end(), args.begin(), args.end());
  return runProgram("/bin/sh", shellArgs, options);
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, const RunOptions& options) {
  ChildStreams streams;
  // The child gets its ends through dup2, which clears close-on-exec on the copy; the originals
  // vanish at exec and cannot hold a pipe open.
  if (options.stdoutPath.empty() && pipe2(streams.out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  if (options.stderrOnTerminal) {
    openTerminal(streams);
  } else if (pipe2(streams.err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (options.stdinText) {
    // The pipe holds it all, so the write is done before the program runs.
    if (options.stdinText->size() > 65536 || pipe2(streams.in, O_CLOEXEC) != 0 ||
        !writeAll(streams.in[1], *options.stdinText)) {
      throw std::runtime_error("cannot fill standard input");
    }
    // With the write end closed, the program meets the end of its input right after the text.
    close(streams.in[1]);
    streams.in[1] = -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinText) {
    posix_spawn_file_actions_adddup2(&actions, streams.in[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (options.stdoutPath.empty()) {
    posix_spawn_file_actions_adddup2(&actions, streams.out[1], 1);
  } else {
    // Opened without O_CREAT or O_TRUNC, so the path must exist beforehand, as a device does.
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath.c_str(), O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, options.stderrOnTerminal ? streams.slave : streams.err[1], 2);

  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  // These pointers lead into the strings of `all`, which must stay unchanged until the program is
  // spawned.
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid;
  // posix_spawn returns the error number instead of setting errno, and it does not search PATH.
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the child's ends have to go, or the output pipes would not report an
  // end after the child has exited. The terminal's slave side stays open on purpose.
  for (int* end : {&streams.in[0], &streams.out[1], &streams.err[1]}) {
    if (*end >= 0) close(*end);
    *end = -1;
  }
  if (rc != 0) throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));

  RunResult result;
  // poll skips negative descriptors. With standard output sent to a path, the first is -1 from the
  // start and the loop waits for standard error alone.
  pollfd fds[2] = {{streams.out[0], POLLIN, 0}, {options.stderrOnTerminal ? streams.master : streams.err[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  bool exited = false, marked = false;
  int status = 0;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    // With a terminal, look for the child's exit now and then: only then
    // can the end marker go after its output.
    if (poll(fds, 2, options.stderrOnTerminal && !marked ? 50 : -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A hang-up also sets revents, without being asked for. The read then fetches what is left
      // in the pipe and later reports the end.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (readInto(fds[i].fd, *sinks[i])) {
        if (options.onOutput) options.onOutput(result);
      } else {
        fds[i].fd = -1;  // at its end; closed with `streams`
      }
    }
    if (options.stderrOnTerminal && !marked) {
      // Remembered so that the wait after the loop is not made again for a child that has already
      // been reaped.
      exited = waitpid(pid, &status, WNOHANG) == pid;
      if (exited) {
        marked = write(streams.slave, kTerminalEnd.data(), kTerminalEnd.size()) ==
                 static_cast<ssize_t>(kTerminalEnd.size());
        if (!marked) fds[1].fd = -1;
      }
    }
    // The marker may arrive in pieces, so the end of everything gathered so far is compared, not
    // the last read. It holds no line end, which the terminal would have rewritten.
    if (marked && result.err.size() >= kTerminalEnd.size() &&
        result.err.compare(result.err.size() - kTerminalEnd.size(), kTerminalEnd.size(), kTerminalEnd) == 0) {
      result.err.resize(result.err.size() - kTerminalEnd.size());
      fds[1].fd = -1;
    }
  }
  while (!exited && waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // As in a shell, death by a signal becomes 128 plus its number, so SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A sanitizer build notes each refused allocation that the program then
  // handles; the note is the sanitizer's, not the program's output.
  std::string kept;
  for (size_t at = 0; at < result.err.size();) {
    size_t end = result.err.find('\n', at);
    // The line keeps its line end, so what is not dropped stays byte for byte as it was. A last
    // line without one runs to the end of the text.
    end = end == std::string::npos ? result.err.size() : end + 1;
    std::string line = result.err.substr(at, end - at);
    bool note = line.rfind("==", 0) == 0 && line.find("==WARNING: AddressSanitizer failed to allocate 0x") != std::string::npos;
    if (!note) kept += line;
    at = end;
  }
  result.err = kept;
  return result;
}

// Returns an empty string when the line was shown and wiped properly, else what is wrong. With
// `start` "10%" and `after` "done", "\r10%\r   \rdone" passes: the last text is three long, three
// blanks cover it, and a carriage return leads back to the start.
std::string checkProgressLine(const std::string& terminal, const std::string& start, const std::string& after) {
  if (terminal.rfind("\r" + start, 0) != 0) return "no progress line at the start: " + terminal;
  if (terminal.size() < after.size() || terminal.compare(terminal.size() - after.size(), after.size(), after) != 0) {
    return "does not end with what follows the line: " + terminal;
  }
  std::string line = terminal.substr(0, terminal.size() - after.size());
  // The last text shown, then as many blanks, between carriage returns.
  size_t end = line.size() - 1;
  // For an empty line `end` has wrapped around to a huge value, so emptiness must be tested before
  // the index is used.
  if (line.empty() || line[end] != '\r') return "the line is not blanked out: " + terminal;
  size_t blanks = line.rfind('\r', end - 1);
  // A return at position 0 has no text before it that could have been wiped, and `blanks - 1`
  // below would wrap.
  if (blanks == std::string::npos || blanks == 0 || line.find_first_not_of(' ', blanks + 1) != end) {
    return "the line is not blanked out: " + terminal;
  }
  size_t shown = line.rfind('\r', blanks - 1);
  if (shown == std::string::npos || blanks - shown - 1 != end - blanks - 1) {
    return "the blanks are not as long as the last text: " + terminal;
  }
  if (line.find('\n') != std::string::npos) return "the line holds a line end: " + terminal;
  return {};
}

// Names come in the order readdir gives them. An empty prefix matches everything, "." and ".."
// included, and a /tmp that cannot be opened gives an empty list.
std::vector<std::string> tmpFilesWithPrefix(const std::string& prefix) {
  std::vector<std::string> names;
  DIR* dir = opendir("/tmp");
  if (dir == nullptr) return names;
  while (dirent* entry = readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(entry->d_name);
  }
  closedir(dir);
  return names;
}

// A new content shorter than the old simply ends the add run early: old {5, 6, 7} and new {5, 5}
// give difference {0, 255}, no extra bytes and the tuple (2, 0, 0).
Delta positionalDelta(const Bytes& oldContent, const Bytes& newContent) {
  Delta delta;
  size_t common = std::min(oldContent.size(), newContent.size());
  delta.difference.resize(common);
  for (size_t i = 0; i < common; ++i) delta.difference[i] = static_cast<uint8_t>(newContent[i] - oldContent[i]);
  delta.extra.assign(newContent.begin() + static_cast<std::ptrdiff_t>(common), newContent.end());
  delta.tuples.push_back({static_cast<int64_t>(common), static_cast<int64_t>(delta.extra.size()), 0});
  return delta;
}

EntryIdentity identityOf(const Bytes& oldContent, const Bytes& newContent, uint64_t newTime) {
  EntryIdentity identity;
  identity.oldDigest = digestOf(oldContent);
  identity.newDigest = digestOf(newContent);
  identity.oldSize = static_cast<int64_t>(oldContent.size());
  identity.newSize = static_cast<int64_t>(newContent.size());
  identity.newTime = newTime;
  return identity;
}

Bytes entryBytes(const Bytes& oldContent, const Bytes& newContent, const Delta& delta, uint64_t newTime) {
  Bytes out;
  Error error = writeEntry(identityOf(oldContent, newContent, newTime), delta, out);
  if (error) throw std::runtime_error(error.detail());
  return out;
}

Bytes patchFileOf(const std::vector<Bytes>& entries) {
  Bytes out = patchFileHeader(entries.size());
  for (const Bytes& entry : entries) out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

std::string addRunOutsideOld(const Bytes& entry) {
  if (entry.size() < kEntryHeaderSize) return "no entry header";
  EntryHeader header = decodeEntryHeader(entry.data());
  // The negative case goes first, before the cast to unsigned. The subtraction cannot wrap, as the
  // size was checked above.
  if (header.controlLength < 0 || static_cast<uint64_t>(header.controlLength) > entry.size() - kEntryHeaderSize) {
    return "the control stream lies past the entry";
  }
  // The stream reader decodes from a descriptor; a memory file touches no disk.
  UniqueFd fd(memfd_create("entry", MFD_CLOEXEC));
  if (!fd || !writeAll(fd.get(), entry.data(), entry.size())) return "cannot hold the entry in a memory file";
  // Reads the control stream straight after the header, as bzip2 data.
  Bzip2Reader control(fd.get(), kEntryHeaderSize, static_cast<uint64_t>(header.controlLength));
  std::vector<ControlTuple> tuples;
  uint8_t bytes[kControlTupleSize];
  size_t got = 0;
  while ((got = control.read(bytes, sizeof bytes)) == sizeof bytes) tuples.push_back(decodeControlTuple(bytes));
  if (!control.error().empty()) return "control stream: " + control.error();
  if (got != 0) return "the control stream ends inside a tuple";
  return drevix::addRunOutsideOld(tuples, header.oldSize);
}

}  // namespace drevix::testing

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pwd.h>
#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>

#include <iterator>

namespace drevix::testing {
namespace {

// Runs `setup` and then `body` in a child, so that what they change in the process ends with it.
// Returns the low eight bits of the body's result, -1 when the fork or the setup failed, and 254
// when a signal ended the child. A body should therefore keep to 0 to 253: 256 would come back as
// 0, and 255 as -1.
int runForked(const std::function<bool()>& setup, const std::function<int()>& body) {
  // Text still buffered at the fork would be copied into the child and written twice.
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!setup()) _exit(255);
    int result = body();
    // _exit does not flush the standard streams, so the body's output has to be pushed out first.
    std::fflush(nullptr);
    _exit(result & 0xff);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status)) return 254;
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// Becomes root of a new user namespace with a new mount namespace, the
// caller's own user and group mapped to root there.
bool enterUserNamespace() {
  // Read before unshare: in the new namespace the ids show as the overflow id until a mapping is
  // written.
  uid_t uid = geteuid();
  gid_t gid = getegid();
  // Asked for in one call, the user namespace is made first and owns the mount namespace, which is
  // what lets an ordinary user mount there.
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  auto put = [](const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The kernel takes a mapping in a single write, so a short write counts as failure and is not
    // continued.
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
  };
  // Groups may only be mapped once setgroups is denied.
  return put("/proc/self/setgroups", "deny") && put("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") &&
         put("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
}

}  // namespace

int inPrivateMounts(const std::function<int()>& body) {
  return runForked(
      [] {
        bool own = unshare(CLONE_NEWNS) == 0 || enterUserNamespace();
        // Without this, mounts made by the body could spread to the namespace outside through
        // shared mounts.
        return own && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
      },
      body);
}

int asNobody(const std::function<int()>& body) {
  return runForked(
      [] {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr) return false;
        if (geteuid() != 0) return false;
        // The group goes first: once the user id is given up, the right to change the group is
        // gone too.
        return setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
      },
      body);
}

// Runs the command with a fresh tmpfs over /tmp. The child cannot change the caller's variables,
// so it leaves its findings in two files under `scratch`, which must lie outside /tmp, as the new
// mount would otherwise hide them.
IsolatedRun runWithPrivateTmp(const std::string& scratch, const std::vector<std::string>& command,
                              const std::function<bool()>& prepare, const std::function<std::string()>& inspect,
                              size_t tmpBytes) {
  std::string report = scratch + "/private-tmp-report";
  std::string inspection = scratch + "/private-tmp-inspection";
  IsolatedRun run;
  run.namespaceResult = inPrivateMounts([&] {
    if (!mountTmpfs("/tmp", tmpBytes) || !prepare()) return 10;
    RunResult result = runProgram(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
    // The report is the status, a line end, standard error, \x1f, standard output, \x1f, then one
    // name per line. Neither output may hold a \x1f, or the split below would go wrong.
    std::string text = std::to_string(result.status) + "\n" + result.err + "\x1f" + result.out + "\x1f";
    for (const auto& name : tmpFilesWithPrefix("")) {
      if (name != "." && name != "..") text += name + "\n";
    }
    writeFile(report, text);
    // `inspect` runs inside the namespace, where /tmp is still the private one.
    writeFile(inspection, inspect());
    return 0;
  });
  if (!run.ran()) return run;
  Bytes reportBytes = readFile(report), inspectionBytes = readFile(inspection);
  unlink(report.c_str());
  unlink(inspection.c_str());
  std::string text(reportBytes.begin(), reportBytes.end());
  run.inspection.assign(inspectionBytes.begin(), inspectionBytes.end());
  // For "0\nwarn\x1fhi\x1fa\n" these are 1, 6 and 9, which gives status 0, error text "warn",
  // output "hi" and one file name, "a".
  size_t newline = text.find('\n'), sep1 = text.find('\x1f'), sep2 = text.find('\x1f', sep1 + 1);
  run.result.status = std::stoi(text.substr(0, newline));
  run.result.err = text.substr(newline + 1, sep1 - newline - 1);
  run.result.out = text.substr(sep1 + 1, sep2 - sep1 - 1);
  for (size_t at = sep2 + 1; at < text.size();) {
    size_t end = text.find('\n', at);
    run.leftInTmp.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return run;
}

namespace {

// A filter cannot be taken off again and passes on to every program started later, so install it
// in a forked child. The kernel copies the instructions, so the caller's array need not outlive
// the call.
bool withSyscallFilter(sock_filter* filter, size_t count) {
  sock_fprog program{static_cast<unsigned short>(count), filter};
  // Lets a filter be installed without privileges.
  return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

}  // namespace

// Makes fallocate fail with EOPNOTSUPP, as on a file system without it. The two numbers of a jump
// say how many instructions to skip on a match and on a mismatch: here 0 leads to the error, 1 to
// the allowing return.
bool withoutFallocate() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fallocate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EOPNOTSUPP & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return withSyscallFilter(filter, std::size(filter));
}

// Other calls skip three instructions, straight to the allowing return. A renameat2 without
// RENAME_EXCHANGE gets there from the flag test, so renames with other flags still work.
bool withoutRenameExchange() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_renameat2, 0, 3),
      // The flags, the fifth argument; its low word holds them all.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[4])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, RENAME_EXCHANGE, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EINVAL & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return withSyscallFilter(filter, std::size(filter));
}

// A match on fsync skips the second comparison and lands on the EIO return; fdatasync falls
// through to it. Both calls fail without reaching the file system.
bool withFailingSyncs() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fsync, 1, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fdatasync, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EIO & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return withSyscallFilter(filter, std::size(filter));
}

// For bodies that change the process for good, such as those that install one of the filters
// above.
int inChild(const std::function<int()>& body) {
  return runForked([] { return true; }, body);
}

// Writes beyond `bytes` fail for lack of space, which lets a test fill the file system. A size of
// 0 would mean no limit to tmpfs.
bool mountTmpfs(const std::string& dir, size_t bytes) {
  std::string options = "size=" + std::to_string(bytes) + ",mode=1777";
  return mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

bool mountReadOnly(const std::string& dir) {
  // In a user namespace the flags the mount was made with are locked: keep
  // them, adding only read-only.
  struct statvfs status;
  if (statvfs(dir.c_str(), &status) != 0) return false;
  unsigned long flags = MS_BIND | MS_REMOUNT | MS_RDONLY;
  const std::pair<unsigned long, unsigned long> kept[] = {
      {ST_NOSUID, MS_NOSUID}, {ST_NODEV, MS_NODEV},         {ST_NOEXEC, MS_NOEXEC},
      {ST_NOATIME, MS_NOATIME}, {ST_NODIRATIME, MS_NODIRATIME}, {ST_RELATIME, MS_RELATIME}};
  // A remount replaces the whole set of flags, so one that is not repeated would count as cleared,
  // and the kernel refuses that for a locked flag.
  for (auto [had, flag] : kept) {
    if (status.f_flag & had) flags |= flag;
  }
  // Binding the folder onto itself makes it a mount of its own, so the remount turns just this
  // folder read-only and not the file system it lies on. MS_RDONLY takes effect in the second
  // call, as the first bind ignores it.
  return mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, dir.c_str(), nullptr, flags, nullptr) == 0;
}

}  // namespace drevix::testing
