// DrevixTool's help: the whole text --help prints, each command's own part
// of it, and the usage lines a usage error shows.
#ifndef DREVIX_PROGRAMS_TOOL_TOOL_HELP_H_
#define DREVIX_PROGRAMS_TOOL_TOOL_HELP_H_

#include <string>

namespace drevix {

// The usage text, as --help prints it: every command's usage lines and its
// part, then what all commands share and the exit statuses.
std::string toolUsage();

// The usage lines of every command ("usage: DrevixTool add ...").
std::string allUsageLines();

// The usage lines of `command` (one to three), or an empty string for a
// name that is no command.
std::string commandUsage(const std::string& command);

// What "DrevixTool COMMAND --help" and "DrevixTool help COMMAND" print: the
// usage lines, the command's part of the usage text and what all commands
// share. Empty for a name that is no command.
std::string commandHelp(const std::string& command);

}  // namespace drevix

#endif  // DREVIX_PROGRAMS_TOOL_TOOL_HELP_H_
