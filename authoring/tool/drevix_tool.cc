#include "authoring/tool/drevix_tool.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "common/signal_cleanup.h"
#include "common/write_all.h"
#include "authoring/patchfile/entry_builder.h"
#include "authoring/patchfile/entry_listing.h"
#include "authoring/patchfile/file_content.h"
#include "authoring/patchfile/patch_file.h"
#include "authoring/tool/progress_line.h"
#include "authoring/tool/tool_output.h"
#include "authoring/tool/tree_commands.h"
#include "authoring/patchfile/verify.h"

#ifndef DREVIX_VERSION
#error "DREVIX_VERSION must be defined by the build"
#endif

namespace drevix {
namespace {

constexpr unsigned kMaxJobs = 4096;

int fail(const std::string& cause) {
  writeAll(STDERR_FILENO, "DrevixTool: " + cause + "\n");
  return 1;
}

int printResult(const std::string& text, int status) {
  std::string failure = printOut(text);
  return failure.empty() ? status : fail(failure);
}

// The lines of the usage text that show the commands, from "usage:" to the
// first empty line after it.
std::string usageLines() {
  std::string text = toolUsage();
  size_t start = text.find("usage:");
  return text.substr(start, text.find("\n\n", start) + 1 - start);
}

int usageError(const std::string& cause) {
  writeAll(STDERR_FILENO,
           "DrevixTool: " + cause + "\n" + usageLines() + "Try 'DrevixTool --help' for more information.\n");
  return 2;
}

struct Options {
  bool quiet = false;
  bool json = false;
  unsigned jobs = 0;  // 0: one per processor
  std::vector<std::string> operands;
};

struct Command {
  const char* name;
  bool takesQuiet;
  bool takesJobs;
  bool takesJson;
  size_t minOperands;
  size_t maxOperands;
  const char* operandsText;
  int (*run)(const Options&);
  bool takesTree = false;
};

// A whole decimal number from 1 to `max`, or 0 when `text` is not one.
uint64_t parseCount(const std::string& text, uint64_t max) {
  if (text.empty() || text.size() > 20) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    unsigned digit = static_cast<unsigned>(c - '0');
    if (value > (max - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::string parseJobs(const std::string& text, Options& options) {
  uint64_t jobs = parseCount(text, kMaxJobs);
  if (jobs == 0) return "-j needs a number of jobs from 1 to " + std::to_string(kMaxJobs) + ", not '" + text + "'";
  options.jobs = static_cast<unsigned>(jobs);
  return {};
}

// Reads one option at argv[i], advancing i past a separate value.
std::string parseOption(const Command& command, int argc, char** argv, int& i, Options& options) {
  std::string arg = argv[i];
  if (command.takesQuiet && (arg == "-q" || arg == "-Q")) {
    options.quiet = true;
  } else if (command.takesJson && arg == "--json") {
    options.json = true;
  } else if (command.takesTree && arg == "--tree") {
    // It chose the command's form already.
  } else if (command.takesJobs && (arg == "-j" || arg == "-J")) {
    if (++i >= argc) return "-j needs a number of jobs";
    return parseJobs(argv[i], options);
  } else if (command.takesJobs && (arg.rfind("-j", 0) == 0 || arg.rfind("-J", 0) == 0)) {
    return parseJobs(arg.substr(2), options);
  } else {
    return std::string("unknown option '") + arg + "' for " + command.name;
  }
  return {};
}

std::string parseArguments(const Command& command, int argc, char** argv, Options& options) {
  bool optionsEnded = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      std::string error = parseOption(command, argc, argv, i, options);
      if (!error.empty()) return error;
    } else {
      options.operands.push_back(arg);
    }
  }
  size_t count = options.operands.size();
  if (count < command.minOperands || count > command.maxOperands) {
    return std::string(command.name) + " takes " + command.operandsText;
  }
  return {};
}

std::string bytesLine(const SpilledEntry& entry, uint64_t number) {
  IndexedEntry shown;
  shown.number = number;
  shown.header = decodeEntryHeader(entry.header.data());
  return formatEntryLine(shown);
}

// Refusals that depend on the OLD files alone: each must be a usable old
// file, distinct from NEW and from the others. Fills in their digests.
std::string checkOldFiles(const std::vector<std::string>& olds, const NewFile& newFile, std::vector<Digest>& digests) {
  for (const std::string& path : olds) {
    Digest digest;
    uint64_t size = 0;
    std::string error = digestFileContent(path, digest, size);
    if (!error.empty()) return error;
    if (size == 0) return path + " is empty; an empty file cannot be patched";
    if (digest == newFile.digest) return path + " has the same content as " + newFile.path;
    for (size_t i = 0; i < digests.size(); ++i) {
      if (digests[i] == digest) return path + " has the same content as " + olds[i];
    }
    digests.push_back(digest);
  }
  return {};
}

// The refusal that depends on PATCH: it must not have an entry for an OLD
// yet. Checked before the build, to spare it, and again at the moment of
// writing, against PATCH as it is then.
std::string checkNotInPatch(const std::vector<std::string>& olds, const std::vector<Digest>& digests,
                            const PatchIndex& index) {
  for (size_t i = 0; i < olds.size(); ++i) {
    for (const IndexedEntry& entry : index.entries) {
      if (entry.header.oldDigest == digests[i]) {
        return "entry " + std::to_string(entry.number) + " of the patch file is already made for " + olds[i];
      }
    }
  }
  return {};
}

unsigned defaultJobs() {
  unsigned cores = std::thread::hardware_concurrency();
  return cores > 0 ? cores : 1;
}

std::string buildAll(const Options& options, const std::vector<std::string>& olds, const NewFile& newFile,
                     EntrySpill& spill, std::vector<SpilledEntry>& entries) {
  ProgressLine progress(!options.quiet && isatty(STDERR_FILENO), olds.size(), STDERR_FILENO);
  std::vector<BuildResult> results = buildEntries(
      olds, newFile, options.jobs ? options.jobs : defaultJobs(), spill,
      [&progress](size_t build, const char* phase, double fraction) { progress.update(build, phase, fraction); });
  progress.clear();
  for (size_t i = 0; i < results.size(); ++i) {
    if (results[i].failed) return "not enough memory to build the entry for " + olds[i];
    if (!results[i].error.empty()) return results[i].error;
    entries.push_back(results[i].entry);
  }
  return {};
}

int runAdd(const Options& options) {
  const std::string& patch = options.operands.front();
  std::vector<std::string> olds(options.operands.begin() + 1, options.operands.end() - 1);
  PatchIndex index;
  std::string error = readPatchForUpdate(patch, index);
  if (!error.empty()) return fail(error);
  NewFile newFile;
  error = loadNewFile(options.operands.back(), newFile);
  if (!error.empty()) return fail(error);
  std::vector<Digest> digests;
  error = checkOldFiles(olds, newFile, digests);
  if (error.empty()) error = checkNotInPatch(olds, digests, index);
  if (!error.empty()) return fail(error);
  EntrySpill spill;
  error = spill.create(patch);
  std::vector<SpilledEntry> entries;
  if (error.empty()) error = buildAll(options, olds, newFile, spill, entries);
  if (!error.empty()) return fail(error);
  size_t before = 0;
  auto plan = [&](const PatchIndex& current, PatchEdit& edit) {
    std::string refusal = checkNotInPatch(olds, digests, current);
    if (!refusal.empty()) return refusal;
    before = current.entries.size();
    edit.added.clear();
    for (const SpilledEntry& entry : entries) edit.added.push_back(spill.added(entry));
    return std::string();
  };
  error = editPatchFile(patch, plan, waitNotice(options.quiet, patch));
  if (!error.empty()) return fail(error);
  if (options.quiet) return 0;
  std::string lines;
  for (size_t i = 0; i < entries.size(); ++i) lines += bytesLine(entries[i], before + i + 1);
  return printResult(lines, 0);
}

// Reads the 1-based entry numbers named on the command line; returns a usage
// error, or an empty string.
std::string parseIndexes(const std::vector<std::string>& texts, std::vector<uint64_t>& numbers) {
  std::set<uint64_t> seen;
  for (const std::string& text : texts) {
    uint64_t number = parseCount(text, UINT64_MAX);
    if (number == 0) return "INDEX must be an entry number from 1 up, not '" + text + "'";
    if (!seen.insert(number).second) return "entry " + std::to_string(number) + " is named twice";
    numbers.push_back(number);
  }
  return {};
}

int runRemove(const Options& options) {
  const std::string& patch = options.operands.front();
  std::vector<uint64_t> numbers;
  std::string error = parseIndexes({options.operands.begin() + 1, options.operands.end()}, numbers);
  if (!error.empty()) return usageError(error);
  // A missing PATCH is named as such here; the edit would take it for one
  // without entries.
  PatchIndex index;
  error = readPatchIndex(patch, index);
  if (!error.empty()) return fail(error);
  std::string lines;
  auto plan = [&](const PatchIndex& current, PatchEdit& edit) {
    std::string refusal = planRemoval(patch, current, numbers, edit);
    if (!refusal.empty()) return refusal;
    // The lines of the entries as they were when removed, in file order.
    lines.clear();
    for (uint64_t number : std::set<uint64_t>(numbers.begin(), numbers.end())) {
      lines += formatEntryLine(current.entries[number - 1]);
    }
    return std::string();
  };
  error = editPatchFile(patch, plan, waitNotice(options.quiet, patch));
  if (!error.empty()) return fail(error);
  if (options.quiet) return 0;
  return printResult(lines, 0);
}

int runList(const Options& options) {
  const std::string& patch = options.operands.front();
  PatchIndex index;
  std::string error = readPatchIndex(patch, index);
  if (!error.empty()) return fail(error);
  std::string out;
  if (options.json) {
    out = formatIndexJson(index);
  } else {
    for (const IndexedEntry& entry : index.entries) out += formatEntryLine(entry);
  }
  std::string failure = printOut(out);
  if (!failure.empty()) return fail(failure);
  for (const PatchFault& fault : index.faults) fail(patch + ": " + describeFault(fault));
  return index.faults.empty() ? 0 : 1;
}

std::string counted(uint64_t count, const char* one, const char* many) {
  return std::to_string(count) + " " + (count == 1 ? one : many);
}

int runVerify(const Options& options) {
  const std::string& patch = options.operands.front();
  VerifyReport report;
  std::string error = verifyPatchFile(patch, {options.operands.begin() + 1, options.operands.end()}, report).detail();
  if (!error.empty()) return fail(error);
  if (!options.quiet) {
    std::string out;
    for (const std::string& fault : report.faults) out += fault + "\n";
    out += patch + ": " + counted(report.entries, "entry", "entries") + ", " + std::to_string(report.rebuilt) +
           " rebuilt, " + (report.faults.empty() ? "no faults" : counted(report.faults.size(), "fault", "faults")) +
           "\n";
    return printResult(out, report.faults.empty() ? 0 : 1);
  }
  return report.faults.empty() ? 0 : 1;
}

TreeCommandOptions treeOptions(const Options& options) {
  return {options.quiet, options.json, options.jobs, options.operands};
}

int finish(const CommandOutcome& outcome) {
  if (outcome.usage) return usageError(outcome.failure);
  if (!outcome.failure.empty()) return fail(outcome.failure);
  return outcome.status;
}

int runAddTreeCommand(const Options& options) { return finish(runAddTree(treeOptions(options))); }
int runVerifyTreeCommand(const Options& options) { return finish(runVerifyTree(treeOptions(options))); }
int runMergeCommand(const Options& options) { return finish(runMerge(treeOptions(options))); }

constexpr size_t kMany = static_cast<size_t>(-1);

const Command kCommands[] = {
    {"add", true, true, false, 3, kMany, "PATCH OLD... NEW", runAdd},
    {"remove", true, false, false, 2, kMany, "PATCH INDEX...", runRemove},
    {"list", false, false, true, 1, 1, "one PATCH", runList},
    {"verify", true, false, false, 1, kMany, "PATCH [OLD...]", runVerify},
    {"merge", true, false, false, 2, kMany, "PATCH SOURCE...", runMergeCommand},
};

// The forms of add and verify that take whole folders.
const Command kTreeCommands[] = {
    {"add", true, true, true, 3, kMany, "PATCH OLDDIR... NEWDIR with --tree", runAddTreeCommand, true},
    {"verify", true, false, false, 3, kMany, "PATCH OLDDIR... NEWDIR with --tree", runVerifyTreeCommand, true},
};

// The tree form of the command named, when --tree stands before any "--".
const Command* treeForm(const std::string& name, int argc, char** argv) {
  bool tree = false;
  for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0 && !tree; ++i) tree = std::strcmp(argv[i], "--tree") == 0;
  if (!tree) return nullptr;
  for (const Command& command : kTreeCommands) {
    if (name == command.name) return &command;
  }
  return nullptr;
}

bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

int dispatch(int argc, char** argv) {
  if (wantsHelp(argc, argv)) return printResult(toolUsage(), 0);
  if (argc < 2) return usageError("no command given");
  std::string name = argv[1];
  if (name == "--version") {
    if (argc > 2) return usageError("--version takes nothing after it");
    return printResult("DrevixTool " DREVIX_VERSION "\n", 0);
  }
  if (const Command* command = treeForm(name, argc, argv)) {
    Options options;
    std::string error = parseArguments(*command, argc, argv, options);
    if (!error.empty()) return usageError(error);
    return command->run(options);
  }
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    Options options;
    std::string error = parseArguments(command, argc, argv, options);
    if (!error.empty()) return usageError(error);
    return command.run(options);
  }
  return usageError("unknown command '" + name + "'");
}

}  // namespace

std::string toolUsage() {
  return "DrevixTool " DREVIX_VERSION
         ": makes, lists and checks Drevix patch files\n"
         "\n"
         "usage: DrevixTool add [-q] [-j N] PATCH OLD... NEW\n"
         "       DrevixTool add [-q] [-j N] [--json] --tree PATCH OLDDIR... NEWDIR\n"
         "       DrevixTool merge [-q] PATCH SOURCE...\n"
         "       DrevixTool remove [-q] PATCH INDEX...\n"
         "       DrevixTool list [--json] PATCH\n"
         "       DrevixTool verify [-q] PATCH [OLD...]\n"
         "       DrevixTool verify [-q] --tree PATCH OLDDIR... NEWDIR\n"
         "       DrevixTool --help | --version\n"
         "\n"
         "add     Append one entry per OLD, each turning OLD into NEW, in the order\n"
         "        given; PATCH is created when it is missing or empty. Refused, with\n"
         "        nothing written, when PATCH is not a sound patch file, when NEW or\n"
         "        an OLD is empty, when an OLD has the content of NEW or of another\n"
         "        OLD, or when PATCH already has an entry for an OLD. Prints the\n"
         "        list line of each entry added.\n"
         "add --tree\n"
         "        Pair each OLDDIR's files with NEWDIR's by relative path (regular\n"
         "        files only: links and special files are skipped) and append one\n"
         "        entry per old content, in the order of NEWDIR's sorted paths, then\n"
         "        of the OLDDIRs as given; an entry PATCH already has for it is kept.\n"
         "        An old content with several new contents (a file that stays as it\n"
         "        is counts as one), or another than PATCH's entry for it makes, is a\n"
         "        conflict: it gets no entry, PATCH's entries for it are removed, and\n"
         "        DrevixApply answers its files \"no entry\" (status 1). An entry that\n"
         "        would have such files count as up to date is left out (or removed)\n"
         "        too, and so on. Prints, with PATH relative and DIR as given:\n"
         "          added entry N: <list line>, then \"  PATH in OLDDIR[, ...]\" for\n"
         "            each path it serves\n"
         "          conflict: OLD (S bytes) has K new contents, so no entry is made\n"
         "            for it, then \"  PATH in OLDDIR[, ...]: becomes NEW (S bytes)\"\n"
         "            or \": stays as it is\", and \"  entry N of PATCH: makes NEW\n"
         "            (S bytes), removed\"\n"
         "          left out: [entry N of PATCH, ]OLD (S bytes) -> NEW (S bytes)\n"
         "            [, removed]: REASON, then the paths that find no entry\n"
         "          new file: PATH\n"
         "          removed file: PATH in OLDDIR[, ...]\n"
         "          skipped: PATH in DIR (symbolic link, FIFO, socket or device)\n"
         "          PATCH: A entries added, B already there, C removed; D conflicts,\n"
         "            E left out; files: F unchanged, G new, H removed, I skipped\n"
         "        With -q only the conflict and left out blocks, on standard error.\n"
         "        With --json one JSON document: {\"patch\", \"entriesAdded\" (list\n"
         "        fields and \"files\": [{\"path\", \"releases\"}]),\n"
         "        \"entriesAlreadyThere\", \"entriesRemoved\", \"conflicts\"\n"
         "        ([{\"oldDigest\", \"oldSize\", \"files\" (also with \"newDigest\",\n"
         "        \"newSize\"), \"entries\"}]), \"leftOut\" ([{\"oldDigest\", \"oldSize\",\n"
         "        \"newDigest\", \"newSize\", \"reason\", \"entry\", \"files\"}]), \"added\",\n"
         "        \"removed\", \"skipped\", \"unchanged\"}.\n"
         "merge   Append the entries of each SOURCE patch file to PATCH (created\n"
         "        when missing), in order, skipping those PATCH already has (same old\n"
         "        and new digests). Refused, with nothing written, when a SOURCE is\n"
         "        not a sound patch file or has an entry turning an old content of\n"
         "        PATCH into another new content. Prints the list line of each entry\n"
         "        added, then \"PATCH: N entries added from S files, K already there\".\n"
         "remove  Remove the entries numbered INDEX (1-based, as list numbers them;\n"
         "        each at most once). The others keep their order. Prints the list\n"
         "        line of each entry removed.\n"
         "list    Print one line per entry:\n"
         "          N: OLDDIGEST (OLDSIZE bytes) -> NEWDIGEST (NEWSIZE bytes),\n"
         "          YYYY-MM-DD HH:MM:SS UTC, control C, difference D, extra E\n"
         "        all on one line, where C, D and E are the lengths of the three\n"
         "        compressed streams. With --json, one JSON document instead:\n"
         "          {\"entryCount\": N, \"entries\": [{\"index\": 1, \"offset\": 16,\n"
         "          \"oldDigest\": \"...\", \"oldSize\": 1, \"newDigest\": \"...\",\n"
         "          \"newSize\": 2, \"newTime\": \"YYYY-MM-DDTHH:MM:SSZ\",\n"
         "          \"controlLength\": C, \"differenceLength\": D,\n"
         "          \"extraLength\": E}, ...]}\n"
         "        Damage found on the way is told on standard error (status 1).\n"
         "verify  Check the file header, entryCount, that the last entry ends the\n"
         "        file, and every entry's three bzip2 streams and its tuples. Given\n"
         "        OLD files, also rebuild in memory the entry made for each and\n"
         "        compare the result with its new digest. Prints one line per fault\n"
         "        (\"file: ...\", \"entry N: ...\" or \"OLD: ...\"), then a summary.\n"
         "verify --tree\n"
         "        For every file of every OLDDIR whose path NEWDIR has, follow\n"
         "        DrevixApply's lookup by digests and rebuild in memory each entry a\n"
         "        file would take. Prints one line per file that would end up as\n"
         "        anything but NEWDIR's file (\"OLDDIR/PATH: ...\"), then \"PATCH:\n"
         "        N files of R releases, P patched, U up to date, W with no entry, no\n"
         "        faults\" (or \"F faults\"). Exit status 0 only when no line was due.\n"
         "\n"
         "-q      add, remove, merge: no list lines and no progress line;\n"
         "        verify: nothing is printed, the exit status tells.\n"
         "-j N    add: build at most N entries at once (default: one per processor).\n"
         "--json  list, add --tree: one JSON document instead of lines.\n"
         "--tree  add, verify: whole release folders instead of files.\n"
         "\n"
         "add, merge and remove write the new PATCH beside it and rename it over\n"
         "PATCH, so a failed run leaves PATCH as it was. An OLDDIR or NEWDIR that\n"
         "is not a folder is a usage error. Exit status: 0 success (for add --tree\n"
         "also with conflicts);\n"
         "1 failure (a message on standard error) or faults found by verify;\n"
         "2 usage error (with the usage lines on standard error).\n";
}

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
  } catch (...) {
    static const char kText[] = "DrevixTool: internal error\n";
    writeAll(STDERR_FILENO, kText, sizeof kText - 1);
  }
  // Output may be kept back until the descriptor is closed (a file on a
  // network file system): closing it is the last write that can fail.
  if (close(STDOUT_FILENO) != 0 && errno != EBADF && status == 0) {
    status = fail(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return status;
}

}  // namespace drevix
