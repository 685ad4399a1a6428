// The program a desktop entry runs, and where it is on disk.
#ifndef DREVIX_PROBE_DESKTOP_PROGRAM_LOOKUP_H_
#define DREVIX_PROBE_DESKTOP_PROGRAM_LOOKUP_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace drevix::probe {

// The first word of an Exec value, with the entry format's quoting undone
// ("..." with \", \`, \$ and \\ inside). Nothing when there is no word or
// a quote is not closed.
std::optional<std::string> execProgram(std::string_view exec);

// The executable regular file `program` names: an absolute path as it is, a
// bare name in the first of `directories` that has it. Nothing for a
// relative path with a slash, or when there is no such file.
std::optional<std::string> findProgram(std::string_view program, const std::vector<std::string>& directories);

}  // namespace drevix::probe

#endif  // DREVIX_PROBE_DESKTOP_PROGRAM_LOOKUP_H_
