/*
 * Takes the program out of an Exec value and finds it on disk. The word execProgram returns is in
 * the form findProgram expects, with quotes and escapes already removed; nothing is run.
 */
#include "probe/desktop/program_lookup.h"

#include <sys/stat.h>
#include <unistd.h>

namespace drevix::probe {
namespace {

// stat follows links, so a link to a program counts. The regular file check is needed because a
// directory can pass the X_OK test too.
bool isExecutableFile(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

bool escapableInQuotes(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

std::optional<std::string> execProgram(std::string_view exec) {
  size_t at = exec.find_first_not_of(' ');
  if (at == std::string_view::npos) return std::nullopt;
  if (exec[at] != '"') {
    // An unquoted word ends at the first space, and backslashes in it stay as they are.
    size_t end = exec.find(' ', at);
    return std::string(exec.substr(at, end == std::string_view::npos ? end : end - at));
  }
  std::string word;
  for (++at; at < exec.size(); ++at) {
    char c = exec[at];
    if (c == '"') return word.empty() ? std::nullopt : std::optional<std::string>(word);
    // The backslash goes only before one of the four characters: \$ becomes $, while \n keeps both
    // characters. Stepping over the escaped one here keeps an escaped quote from ending the word.
    if (c == '\\' && at + 1 < exec.size() && escapableInQuotes(exec[at + 1])) c = exec[++at];
    word += c;
  }
  return std::nullopt;
}

std::optional<std::string> findProgram(std::string_view program, const std::vector<std::string>& directories) {
  if (program.empty()) return std::nullopt;
  if (program.find('/') != std::string_view::npos) {
    std::string path(program);
    // "bin/tool" is refused, since it would depend on the current directory.
    if (program.front() != '/' || !isExecutableFile(path)) return std::nullopt;
    return path;
  }
  for (const std::string& directory : directories) {
    std::string path = directory + "/" + std::string(program);
    if (isExecutableFile(path)) return path;
  }
  return std::nullopt;
}

}  // namespace drevix::probe
