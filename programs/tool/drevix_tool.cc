#include "programs/tool/drevix_tool.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <string>

#include "programs/tool/command_util.h"
#include "programs/tool/commands.h"
#include "programs/tool/tool_output.h"
#include "common/signal_cleanup.h"
#include "common/write_all.h"

#ifndef DREVIX_VERSION
#error "DREVIX_VERSION must be defined by the build"
#endif

namespace drevix {
namespace {

constexpr unsigned kMaxJobs = 4096;

// The options without a value that a command may take, besides --help and
// --version, which every command takes.
enum Takes : unsigned { kQuiet = 1, kJson = 2, kJobs = 4, kTree = 8, kYes = 16, kNoBundles = 32 };

// An option followed by its value, under `name` in CommandOptions::values;
// `other` is a second spelling of it.
struct ValueOption {
  const char* name;
  const char* other = nullptr;
  bool repeated = false;  // each value goes to CommandOptions::lists
};

struct Command {
  const char* name;
  unsigned takes;
  size_t minOperands;
  size_t maxOperands;
  const char* operandsText;
  CommandOutcome (*run)(const CommandOptions&);
  std::vector<ValueOption> values = {};
};

constexpr size_t kMany = static_cast<size_t>(-1);

CommandOutcome runHelp(const CommandOptions& options);

const Command kCommands[] = {
    {"add", kQuiet | kJson | kJobs, 3, kMany, "PATCH OLD... NEW", runAdd, {{"--cache"}, {"--codec"}}},
    {"remove", kQuiet | kJson, 2, kMany, "PATCH INDEX...", runRemove},
    {"list", kQuiet | kJson, 1, 1, "one PATCH", runList},
    {"verify", kQuiet | kJson, 1, kMany, "PATCH [OLD...]", runVerify},
    {"merge", kQuiet | kJson, 2, kMany, "PATCH SOURCE...", runMerge},
    {"release",
     kQuiet | kJson | kJobs | kNoBundles,
     2,
     kMany,
     "OUTDIR NEWDIR [PATCH...]",
     runRelease,
     {{"--product"}, {"--name"}, {"--seq"}, {"--expires"}, {"--sign"}, {"--password-file"}, {"--from", nullptr, true}}},
    {"check", kQuiet | kJson, 1, 2, "RELEASE [FOLDER]", runCheck, {{"-k", "--key"}}},
    {"prune", kQuiet | kJson | kYes, 1, 1, "one OUTDIR", runPrune, {{"-k", "--key"}}},
    {"help", 0, 0, 1, "at most one COMMAND", runHelp},
};

// The forms of add and verify that take whole folders.
const Command kTreeCommands[] = {
    {"add", kQuiet | kJson | kJobs | kTree, 3, kMany, "PATCH OLDDIR... NEWDIR with --tree", runAddTree,
     {{"--shard"}, {"--cache"}, {"--codec"}}},
    {"verify", kQuiet | kJson | kTree, 3, kMany, "PATCH OLDDIR... NEWDIR with --tree", runVerifyTree},
};

const Command* findCommand(const std::string& name) {
  for (const Command& command : kCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

int fail(const std::string& cause) {
  writeAll(STDERR_FILENO, "DrevixTool: " + cause + "\n");
  return 1;
}

// A usage error of no command in particular: the usage lines of them all.
int usageError(const std::string& cause) {
  writeAll(STDERR_FILENO, "DrevixTool: " + cause + "\n" + allUsageLines() +
                              "Try 'DrevixTool --help' for more information.\n");
  return 2;
}

// A usage error of `command`: its usage lines only, and where to read more.
int usageError(const Command& command, const std::string& cause, bool json) {
  writeAll(STDERR_FILENO, "DrevixTool: " + cause + "\n" + commandUsage(command.name) + "Try 'DrevixTool " +
                              command.name + " --help' for more information.\n");
  if (json) printOut(errorJson(ErrorCode::kInvalidArgument, cause));
  return 2;
}

// Whether one of `spellings` stands among the arguments after the command's
// name, before any "--".
bool given(int argc, char** argv, std::initializer_list<const char*> spellings) {
  for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
    for (const char* spelling : spellings) {
      if (std::strcmp(argv[i], spelling) == 0) return true;
    }
  }
  return false;
}

// A usage error: the command line cannot be taken as it is.
Error usage(std::string cause) { return {ErrorCode::kInvalidArgument, std::move(cause)}; }

Error parseJobs(const std::string& spelled, const std::string& text, CommandOptions& options) {
  uint64_t jobs = parseCount(text, kMaxJobs);
  if (jobs == 0) {
    return usage(spelled + " needs a number of jobs from 1 to " + std::to_string(kMaxJobs) + ", not '" + text +
                 "'");
  }
  options.jobs = static_cast<unsigned>(jobs);
  return {};
}

// Reads one option at argv[i], advancing i past a separate value. A long
// option's value may follow '=', a short one's may be joined to it (-j4).
Error parseOption(const Command& command, int argc, char** argv, int& i, CommandOptions& options) {
  const std::string arg = argv[i];
  std::string spelled = arg;
  std::optional<std::string> joined;
  if (arg.rfind("--", 0) == 0) {
    size_t equals = arg.find('=');
    if (equals != std::string::npos) {
      spelled = arg.substr(0, equals);
      joined = arg.substr(equals + 1);
    }
  } else if (arg.size() > 2) {
    spelled = arg.substr(0, 2);
    joined = arg.substr(2);
  }
  auto flag = [&](unsigned takes, std::initializer_list<const char*> spellings) {
    if (joined || !(command.takes & takes)) return false;
    for (const char* spelling : spellings) {
      if (spelled == spelling) return true;
    }
    return false;
  };
  // The value of an option that takes one, or nothing when it is missing.
  auto valueOf = [&]() -> std::optional<std::string> {
    if (joined) return joined;
    if (i + 1 >= argc) return std::nullopt;
    return std::string(argv[++i]);
  };
  if (flag(kQuiet, {"-q", "-Q", "--quiet"})) {
    options.quiet = true;
  } else if (flag(kJson, {"--json"})) {
    options.json = true;
  } else if (flag(kTree, {"--tree"})) {
    // It chose the command's form already.
  } else if (flag(kYes, {"--yes"})) {
    options.yes = true;
  } else if (flag(kNoBundles, {"--no-bundles"})) {
    options.noBundles = true;
  } else if ((command.takes & kJobs) && (spelled == "-j" || spelled == "-J" || spelled == "--jobs")) {
    std::string name = spelled == "--jobs" ? "--jobs" : "-j";
    std::optional<std::string> value = valueOf();
    if (!value) return usage(name + " needs a number of jobs");
    return parseJobs(name, *value, options);
  } else {
    for (const ValueOption& option : command.values) {
      if (spelled != option.name && (!option.other || spelled != option.other)) continue;
      std::optional<std::string> value = valueOf();
      if (!value) return usage(spelled + " needs a value");
      if (option.repeated) {
        options.lists[option.name].push_back(*value);
        return {};
      }
      if (!options.values.emplace(option.name, *value).second) return usage(spelled + " is given twice");
      return {};
    }
    return usage("unknown option '" + arg + "' for " + command.name);
  }
  return {};
}

Error parseArguments(const Command& command, int argc, char** argv, CommandOptions& options) {
  bool optionsEnded = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      Error error = parseOption(command, argc, argv, i, options);
      if (error) return error;
    } else {
      options.operands.push_back(arg);
    }
  }
  size_t count = options.operands.size();
  if (count < command.minOperands || count > command.maxOperands) {
    return usage(std::string(command.name) + " takes " + command.operandsText);
  }
  return {};
}

// The one place an outcome becomes messages and an exit status; `command`
// is null for what no command reported. With --json, a failure that left
// standard output empty puts a JSON document there too, so that a reader
// of it always finds one.
int finish(const CommandOutcome& outcome, const Command* command = nullptr, bool json = false) {
  if (outcome.usage) {
    // help's own failure is a command it does not know.
    if (!command || std::string(command->name) == "help") return usageError(outcome.failures.front());
    return usageError(*command, outcome.failures.front(), json);
  }
  for (const std::string& failure : outcome.failures) fail(failure);
  if (json && outcome.code != ErrorCode::kOk && !outcome.reported && !outcome.failures.empty()) {
    printOut(errorJson(outcome.code, outcome.failures.back()));
  }
  return outcome.status;
}

CommandOutcome runHelp(const CommandOptions& options) {
  if (options.operands.empty()) return printed(toolUsage());
  const std::string& name = options.operands.front();
  std::string help = commandHelp(name);
  if (help.empty()) return usageFailure("unknown command '" + name + "'");
  return printed(help);
}

// The tree form of the command named, when --tree stands before any "--".
const Command* treeForm(const std::string& name, int argc, char** argv) {
  if (!given(argc, argv, {"--tree"})) return nullptr;
  for (const Command& command : kTreeCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

int runCommand(const Command& command, int argc, char** argv) {
  // Help first, then the version: either wins over whatever else is given.
  if (given(argc, argv, {"--help", "-h"})) return finish(printed(commandHelp(command.name)));
  if (given(argc, argv, {"--version"})) return finish(printed("DrevixTool " DREVIX_VERSION "\n"));
  CommandOptions options;
  Error error = parseArguments(command, argc, argv, options);
  // A failure to parse may come before --json; a script that gave it still
  // reads a JSON document.
  options.json = options.json || ((command.takes & kJson) && given(argc, argv, {"--json"}));
  if (error) return usageError(command, error.detail(), options.json);
  if (options.json) options.quiet = false;
  return finish(command.run(options), &command, options.json);
}

int dispatch(int argc, char** argv) {
  if (argc < 2) return usageError("no command given");
  std::string name = argv[1];
  if (name == "--help" || name == "-h") return finish(printed(toolUsage()));
  if (name == "--version" && !given(argc, argv, {"--help", "-h"})) {
    if (argc > 2) return usageError("--version takes nothing after it");
    return finish(printed("DrevixTool " DREVIX_VERSION "\n"));
  }
  if (const Command* command = treeForm(name, argc, argv)) return runCommand(*command, argc, argv);
  if (const Command* command = findCommand(name)) return runCommand(*command, argc, argv);
  // Help asked of a command that does not exist is the whole help.
  if (given(argc, argv, {"--help", "-h"})) return finish(printed(toolUsage()));
  return usageError("unknown command '" + name + "'");
}

// Whether the run asked for JSON, for the failures that end it before any
// command could tell.
bool jsonAsked(int argc, char** argv) { return given(argc, argv, {"--json"}); }

static_assert(static_cast<int>(ErrorCode::kNoMemory) == 1 && static_cast<int>(ErrorCode::kInternal) == 12,
              "the documents written when the run itself fails spell these codes out");

}  // namespace

int drevixToolMain(int argc, char** argv) {
  installSignalCleanup();
  int status = 1;
  // Nothing may escape: an uncaught exception would end the process with
  // SIGABRT, past every cleanup. The messages need no memory of their own.
  try {
    status = dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    static const char kText[] = "DrevixTool: not enough memory\n";
    writeAll(STDERR_FILENO, kText, sizeof kText - 1);
    static const char kJson[] =
        "{\"error\": {\"code\": 1, \"name\": \"no memory\", \"message\": \"not enough memory\"}}\n";
    if (jsonAsked(argc, argv)) writeAll(STDOUT_FILENO, kJson, sizeof kJson - 1);
  } catch (...) {
    static const char kText[] = "DrevixTool: internal error\n";
    writeAll(STDERR_FILENO, kText, sizeof kText - 1);
    static const char kJson[] =
        "{\"error\": {\"code\": 12, \"name\": \"internal error\", \"message\": \"internal error\"}}\n";
    if (jsonAsked(argc, argv)) writeAll(STDOUT_FILENO, kJson, sizeof kJson - 1);
  }
  // Output may be kept back until the descriptor is closed (a file on a
  // network file system): closing it is the last write that can fail.
  if (close(STDOUT_FILENO) != 0 && errno != EBADF && status == 0) {
    status = fail(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return status;
}

}  // namespace drevix
