/*
 * Turns a DrevixTool command line into one command run and an exit status. drevixToolMain guards
 * the run and calls dispatch, which answers help and version requests itself and otherwise finds
 * the command's row in kTreeCommands or kCommands, fills a CommandOptions from the arguments and
 * calls the row's function. The parsing steps hand back an error text, empty when all went well,
 * which usageError prints with status 2. The function's CommandOutcome goes through finish, which
 * writes its messages to standard error and yields the status. Standard output is closed last, so
 * that a late write error still counts.
 */
#include "authoring/tool/drevix_tool.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "authoring/tool/command_util.h"
#include "authoring/tool/commands.h"
#include "common/signal_cleanup.h"
#include "common/write_all.h"

#ifndef DREVIX_VERSION
#error "DREVIX_VERSION must be defined by the build"
#endif

namespace drevix {
namespace {

// Passed to parseCount as the limit and named in the error message; it also keeps the cast to
// unsigned in parseJobs from losing digits.
constexpr unsigned kMaxJobs = 4096;

// Returns 1 so that drevixToolMain can take the result as its status; finish ignores it and keeps
// the outcome's own status, which may be another number.
int fail(const std::string& cause) {
  writeAll(STDERR_FILENO, "DrevixTool: " + cause + "\n");
  return 1;
}

// The lines of the usage text that show the commands, from "usage:" to the
// first empty line after it.
std::string usageLines() {
  // The slice runs from "usage:" through the first of the two newlines that end the block: with
  // the word at s and the pair at e, that is e + 1 - s characters. The newline kept puts the "Try"
  // line of usageError on a line of its own.
  std::string text = toolUsage();
  size_t start = text.find("usage:");
  return text.substr(start, text.find("\n\n", start) + 1 - start);
}

int usageError(const std::string& cause) {
  writeAll(STDERR_FILENO,
           "DrevixTool: " + cause + "\n" + usageLines() + "Try 'DrevixTool --help' for more information.\n");
  return 2;
}

// One row of the command tables. The parser learns from it which options to accept and how many
// operands to demand, so a new option needs a flag or a valueOptions name here before parseOption
// lets it through. The tables are filled by position, so the order of the fields matters; the last
// two may be left out.
struct Command {
  const char* name;
  bool takesQuiet;
  bool takesJobs;
  bool takesJson;
  // Both bounds are inclusive and count PATCH too: add has 3, for PATCH, one OLD and NEW.
  size_t minOperands;
  size_t maxOperands;
  // Completes the sentence "NAME takes ..." that parseArguments returns when the number of
  // operands is out of range.
  const char* operandsText;
  CommandOutcome (*run)(const CommandOptions&);
  // Set in the rows of kTreeCommands alone, so --tree is an unknown option for a command without a
  // tree form.
  bool takesTree = false;
  std::vector<std::string> valueOptions = {};  // options followed by a value
};

// An option of `command` that takes a value, given as "--name VALUE" (or
// "-k VALUE") or "--name=VALUE".
bool parseValueOption(const Command& command, int argc, char** argv, int& i, CommandOptions& options,
                      std::string& error) {
  // Returns true once the argument is recognised as a value option, also when it is faulty, so the
  // caller must look at `error` next; false leaves i and options untouched for the other kinds of
  // option.
  std::string arg = argv[i];
  for (const std::string& name : command.valueOptions) {
    std::string value;
    if (arg == name) {
      // The value is the next argument whatever it looks like, even with a leading dash. Moving i
      // here keeps parseArguments from reading it again as an operand.
      if (++i >= argc) {
        error = name + " needs a value";
        return true;
      }
      value = argv[i];
    } else if (arg.size() > name.size() && arg.compare(0, name.size() + 1, name + "=") == 0 && name.size() > 2) {
      // For "--seq=7" the name has 5 characters, the first 6 match "--seq=" and the value is "7".
      // The size test above keeps two-character names such as -k out, so "-k=X" ends as an unknown
      // option.
      value = arg.substr(name.size() + 1);
    } else {
      continue;
    }
    // emplace does not overwrite, so a repeated option is caught here; "--seq 1 --seq=2" fails
    // too, as both spellings share one key.
    if (!options.values.emplace(name, value).second) error = name + " is given twice";
    return true;
  }
  return false;
}

// A 0 from parseCount covers "0", "x" and "4097" in one test. On success options.jobs is at least
// 1, which keeps its default 0 free to mean that -j was not given.
std::string parseJobs(const std::string& text, CommandOptions& options) {
  uint64_t jobs = parseCount(text, kMaxJobs);
  if (jobs == 0) return "-j needs a number of jobs from 1 to " + std::to_string(kMaxJobs) + ", not '" + text + "'";
  options.jobs = static_cast<unsigned>(jobs);
  return {};
}

// Reads one option at argv[i], advancing i past a separate value.
std::string parseOption(const Command& command, int argc, char** argv, int& i, CommandOptions& options) {
  std::string arg = argv[i];
  std::string error;
  if (parseValueOption(command, argc, argv, i, options, error)) return error;
  if (command.takesQuiet && (arg == "-q" || arg == "-Q")) {
    options.quiet = true;
  } else if (command.takesJson && arg == "--json") {
    options.json = true;
  } else if (command.takesTree && arg == "--tree") {
    // It chose the command's form already.
  } else if (command.takesJobs && (arg == "-j" || arg == "-J")) {
    // This branch must stand before the prefix test below, which a bare -j would match as well.
    if (++i >= argc) return "-j needs a number of jobs";
    return parseJobs(argv[i], options);
  } else if (command.takesJobs && (arg.rfind("-j", 0) == 0 || arg.rfind("-J", 0) == 0)) {
    // Takes a count joined to the option, "-j8" giving "8". Any other tail goes the same way, so
    // "-jobs" is told as a bad number, not as an unknown option.
    return parseJobs(arg.substr(2), options);
  } else {
    return std::string("unknown option '") + arg + "' for " + command.name;
  }
  return {};
}

// Returns the first error, or an empty string. Options and operands may be mixed: "add P OLD NEW
// -q" works like "add -q P OLD NEW", which is why the operands are counted only after the loop.
std::string parseArguments(const Command& command, int argc, char** argv, CommandOptions& options) {
  bool optionsEnded = false;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    // Only the first "--" is dropped; what follows is taken as operands, a second "--" included,
    // so files whose names start with a dash can be named.
    if (!optionsEnded && arg == "--") {
      optionsEnded = true;
    } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
      // A lone "-" fails the length test above and counts as an operand. i goes by reference, as
      // parseOption may step over a value.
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

// The one place an outcome becomes messages and an exit status.
int finish(const CommandOutcome& outcome) {
  // A usage outcome needs at least one failure, since front() of an empty vector is undefined; its
  // further failures and its status are not looked at.
  if (outcome.usage) return usageError(outcome.failures.front());
  for (const std::string& failure : outcome.failures) fail(failure);
  return outcome.status;
}

// The largest size_t, so the upper bound test in parseArguments cannot reject a command with
// open-ended operands.
constexpr size_t kMany = static_cast<size_t>(-1);

// The plain forms. Rows that stop after the function get no tree form and no value options. add
// and verify also stand in kTreeCommands, which dispatch searches first.
const Command kCommands[] = {
    {"add", true, true, false, 3, kMany, "PATCH OLD... NEW", runAdd, false, {"--cache"}},
    {"remove", true, false, false, 2, kMany, "PATCH INDEX...", runRemove},
    {"list", false, false, true, 1, 1, "one PATCH", runList},
    {"verify", true, false, false, 1, kMany, "PATCH [OLD...]", runVerify},
    {"merge", true, false, false, 2, kMany, "PATCH SOURCE...", runMerge},
    {"release", true, false, true, 2, kMany, "OUTDIR NEWDIR [PATCH...]", runRelease, false,
     {"--product", "--name", "--seq", "--expires", "--sign", "--password-file"}},
    {"check", false, false, true, 1, 2, "RELEASE [FOLDER]", runCheck, false, {"-k"}},
};

// The forms of add and verify that take whole folders.
const Command kTreeCommands[] = {
    {"add", true, true, true, 3, kMany, "PATCH OLDDIR... NEWDIR with --tree", runAddTree, true, {"--shard", "--cache"}},
    {"verify", true, false, false, 3, kMany, "PATCH OLDDIR... NEWDIR with --tree", runVerifyTree, true},
};

// The tree form of the command named, when --tree stands before any "--".
const Command* treeForm(const std::string& name, int argc, char** argv) {
  // This scan runs before the options are parsed, since the form decides which options and how
  // many operands are allowed.
  bool tree = false;
  for (int i = 2; i < argc && std::strcmp(argv[i], "--") != 0 && !tree; ++i) tree = std::strcmp(argv[i], "--tree") == 0;
  if (!tree) return nullptr;
  for (const Command& command : kTreeCommands) {
    // A command without a tree form yields null even with --tree; dispatch then uses its plain
    // row, where "list --tree" ends as an unknown option.
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Help is looked for in the whole line up to "--", whatever the command, so "add --help" needs no
// operands.
bool wantsHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) return false;
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
  }
  return false;
}

// The order of the steps counts: help wins over usage errors, a missing command is caught before
// argv[1] is read, and tree forms go before the plain ones of the same name.
int dispatch(int argc, char** argv) {
  if (wantsHelp(argc, argv)) return finish(printed(toolUsage()));
  if (argc < 2) return usageError("no command given");
  std::string name = argv[1];
  if (name == "--version") {
    if (argc > 2) return usageError("--version takes nothing after it");
    return finish(printed("DrevixTool " DREVIX_VERSION "\n"));
  }
  if (const Command* command = treeForm(name, argc, argv)) {
    CommandOptions options;
    std::string error = parseArguments(*command, argc, argv, options);
    if (!error.empty()) return usageError(error);
    return finish(command->run(options));
  }
  for (const Command& command : kCommands) {
    if (name != command.name) continue;
    CommandOptions options;
    std::string error = parseArguments(command, argc, argv, options);
    if (!error.empty()) return usageError(error);
    return finish(command.run(options));
  }
  return usageError("unknown command '" + name + "'");
}

}  // namespace

// Printed whole for help and cut down by usageLines for errors. usageLines depends on the shape:
// "usage:" must first appear at the head of the command lines, and the first blank line after it
// must end them. The version is joined at compile time, so DREVIX_VERSION has to be a string
// literal.
std::string toolUsage() {
  return "DrevixTool " DREVIX_VERSION
         ": makes, lists and checks Drevix patch files\n"
         "\n"
         "usage: DrevixTool add [-q] [-j N] [--cache DIR] PATCH OLD... NEW\n"
         "       DrevixTool add [-q] [-j N] [--json] [--shard K/N] [--cache DIR]\n"
         "                  --tree PATCH OLDDIR... NEWDIR\n"
         "       DrevixTool merge [-q] PATCH SOURCE...\n"
         "       DrevixTool remove [-q] PATCH INDEX...\n"
         "       DrevixTool list [--json] PATCH\n"
         "       DrevixTool verify [-q] PATCH [OLD...]\n"
         "       DrevixTool verify [-q] --tree PATCH OLDDIR... NEWDIR\n"
         "       DrevixTool release [-q] [--json] --product ID --name NAME --seq N\n"
         "                  [--expires TIME] [--sign SECKEY [--password-file FILE]]\n"
         "                  OUTDIR NEWDIR [PATCH...]\n"
         "       DrevixTool check [--json] -k PUBKEY RELEASE [FOLDER]\n"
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
         "release Lay out OUTDIR for a plain file server: OUTDIR/manifest, an mtree\n"
         "        listing of NEWDIR's folders, files and links with a header\n"
         "        (product ID, release NAME, sequence N, expiry, each PATCH's size and\n"
         "        SHA-256); OUTDIR/manifest.minisig, its minisign signature with\n"
         "        --sign (trusted comment \"drevix-release product=ID release=NAME\n"
         "        sequence=N\"); the PATCH files under OUTDIR/patches/; and every\n"
         "        file's content under OUTDIR/objects/ab/cdef... by its SHA-256.\n"
         "        TIME is YYYY-MM-DDTHH:MM:SSZ (UTC) or a number of days; without it\n"
         "        the release never expires. A password for SECKEY is asked for on\n"
         "        the terminal or read from FILE's first line. A manifest already in\n"
         "        OUTDIR is replaced only by a higher sequence number. Two releases\n"
         "        into one OUTDIR take turns (OUTDIR/.drevix-release.lock): the\n"
         "        second waits up to an hour. Prints one summary line (--json: one\n"
         "        JSON document).\n"
         "check   Verify RELEASE (a release folder, or a manifest with its .minisig\n"
         "        beside it) with the minisign public key PUBKEY, refuse it when it\n"
         "        has expired, check its patch files' sizes and SHA-256, and with\n"
         "        FOLDER compare an installed release with it: one line per patch\n"
         "        file or path that differs, then a summary.\n"
         "\n"
         "-q      add, remove, merge: no list lines and no progress line;\n"
         "        verify: nothing is printed, the exit status tells;\n"
         "        release: no summary.\n"
         "-j N    add: build at most N entries at once (default: one per processor).\n"
         "--shard K/N\n"
         "        add --tree: plan every entry but build and write only the K-th of N\n"
         "        parts of them (1 <= K <= N), cut in plan order and balanced by\n"
         "        size; merging the N patch files in order makes the patch file one\n"
         "        run without --shard makes, byte for byte.\n"
         "--cache DIR\n"
         "        add: take finished entries from the folder DIR (made when missing)\n"
         "        instead of building them again, and leave the entries built there;\n"
         "        runs on several machines may share it.\n"
         "--json  list, add --tree, release, check: one JSON document instead of lines.\n"
         "--tree  add, verify: whole release folders instead of files.\n"
         "\n"
         "add, merge and remove write the new PATCH beside it and rename it over\n"
         "PATCH, so a failed run leaves PATCH as it was. An OLDDIR or NEWDIR that\n"
         "is not a folder is a usage error. Exit status: 0 success (for add --tree\n"
         "also with conflicts);\n"
         "1 failure (a message on standard error) or faults found by verify;\n"
         "2 usage error (with the usage lines on standard error);\n"
         "3 release, check: a key, signature or manifest refused (damaged,\n"
         "  hostile or not authentic); 4 check: the manifest expired;\n"
         "5 check: a patch file differs; 6 check: FOLDER differs.\n";
}

// The status starts as 1, so a run ended by an exception counts as failed.
int drevixToolMain(int argc, char** argv) {
  installSignalCleanup();
  int status = 1;
  // Nothing may escape: an uncaught exception would end the process with
  // SIGABRT, past every cleanup. The messages need no memory of their own.
  try {
    status = dispatch(argc, argv);
  } catch (const std::bad_alloc&) {
    // A static array goes to the writeAll form with a pointer and a length, as fail would build a
    // std::string and might throw again; the 1 taken off is the ending NUL.
    static const char kText[] = "DrevixTool: not enough memory\n";
    writeAll(STDERR_FILENO, kText, sizeof kText - 1);
  } catch (...) {
    static const char kText[] = "DrevixTool: internal error\n";
    writeAll(STDERR_FILENO, kText, sizeof kText - 1);
  }
  // Output may be kept back until the descriptor is closed (a file on a
  // network file system): closing it is the last write that can fail.
  if (close(STDOUT_FILENO) != 0 && errno != EBADF && status == 0) {
    // EBADF is let pass, since standard output was then not open at all. A status other than 0
    // stays as it is, so an earlier failure is not replaced by 1.
    status = fail(std::string("cannot write to standard output: ") + std::strerror(errno));
  }
  return status;
}

}  // namespace drevix
