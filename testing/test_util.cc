#include "testing/test_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

extern char** environ;

namespace drevix::testing {

TempDir::TempDir(const std::string& parent) {
  std::string pattern = parent + "/drevix-test-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
  path_ = pattern;
}

TempDir::~TempDir() { removeTree(path_); }

void removeTree(const std::string& path) {
  std::error_code ignored;
  // Tests take write permission away; give it back so everything can go.
  for (auto it = std::filesystem::recursive_directory_iterator(path, ignored);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored)) chmod(it->path().c_str(), 0700);
  }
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

bool fileExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

Bytes bytesOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes randomBytes(size_t size, uint64_t seed) {
  std::mt19937_64 random(seed);
  Bytes bytes(size);
  for (size_t i = 0; i < size; i += 8) {
    uint64_t word = random();
    for (size_t j = 0; j < 8 && i + j < size; ++j) bytes[i + j] = static_cast<uint8_t>(word >> (8 * j));
  }
  return bytes;
}

RunResult runProgram(const std::string& program, const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);

  std::vector<std::string> all{program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : all) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
  }

  RunResult result;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buffer[65536];
      ssize_t got = read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // A sanitizer build notes each refused allocation that the program then
  // handles; the note is the sanitizer's, not the program's output.
  std::string kept;
  for (size_t at = 0; at < result.err.size();) {
    size_t end = result.err.find('\n', at);
    end = end == std::string::npos ? result.err.size() : end + 1;
    std::string line = result.err.substr(at, end - at);
    bool note = line.rfind("==", 0) == 0 && line.find("==WARNING: AddressSanitizer failed to allocate 0x") != std::string::npos;
    if (!note) kept += line;
    at = end;
  }
  result.err = kept;
  return result;
}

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
  identity.oldDigest = md5Of(oldContent.data(), oldContent.size());
  identity.newDigest = md5Of(newContent.data(), newContent.size());
  identity.oldSize = static_cast<int64_t>(oldContent.size());
  identity.newSize = static_cast<int64_t>(newContent.size());
  identity.newTime = newTime;
  return identity;
}

Bytes entryBytes(const Bytes& oldContent, const Bytes& newContent, const Delta& delta, uint64_t newTime) {
  Bytes out;
  std::string error = writeEntry(identityOf(oldContent, newContent, newTime), delta, out);
  if (!error.empty()) throw std::runtime_error(error);
  return out;
}

Bytes patchFileOf(const std::vector<Bytes>& entries) {
  Bytes out = patchFileHeader(entries.size());
  for (const Bytes& entry : entries) out.insert(out.end(), entry.begin(), entry.end());
  return out;
}

}  // namespace drevix::testing

#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

namespace drevix::testing {
namespace {

int runForked(const std::function<bool()>& setup, const std::function<int()>& body) {
  std::fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!setup()) _exit(255);
    int result = body();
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
  uid_t uid = geteuid();
  gid_t gid = getegid();
  if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  auto put = [](const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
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
        return setgid(nobody->pw_gid) == 0 && setuid(nobody->pw_uid) == 0;
      },
      body);
}

IsolatedRun runWithPrivateTmp(const std::string& scratch, const std::vector<std::string>& command,
                              const std::function<bool()>& prepare, const std::function<std::string()>& inspect,
                              size_t tmpBytes) {
  std::string report = scratch + "/private-tmp-report";
  std::string inspection = scratch + "/private-tmp-inspection";
  IsolatedRun run;
  run.namespaceResult = inPrivateMounts([&] {
    if (!mountTmpfs("/tmp", tmpBytes) || !prepare()) return 10;
    RunResult result = runProgram(command.front(), std::vector<std::string>(command.begin() + 1, command.end()));
    std::string text = std::to_string(result.status) + "\n" + result.err + "\x1f" + result.out + "\x1f";
    for (const auto& name : tmpFilesWithPrefix("")) {
      if (name != "." && name != "..") text += name + "\n";
    }
    writeFile(report, text);
    writeFile(inspection, inspect());
    return 0;
  });
  if (!run.ran()) return run;
  Bytes reportBytes = readFile(report), inspectionBytes = readFile(inspection);
  unlink(report.c_str());
  unlink(inspection.c_str());
  std::string text(reportBytes.begin(), reportBytes.end());
  run.inspection.assign(inspectionBytes.begin(), inspectionBytes.end());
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
  for (auto [had, flag] : kept) {
    if (status.f_flag & had) flags |= flag;
  }
  return mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
         mount(nullptr, dir.c_str(), nullptr, flags, nullptr) == 0;
}

}  // namespace drevix::testing
